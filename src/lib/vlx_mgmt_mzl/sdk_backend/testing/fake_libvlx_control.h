/* Control calls of the test stand-in of the outside SDK. The stand-in's
 * libvlx.so variants keep their state here, in a library of its own, so
 * that it survives the SDK being unloaded and reloaded and tests can link
 * these calls without linking libvlx.so itself.
 *
 * Modules are numbered from 0 in the order they are added;
 * FAKE_VLX_HOST names the host-wide records. Entries are the row numbers
 * VLX_SDK_ENTRY_<name> of libvlx_sdk.h. Every call is thread-safe. */
#ifndef FAKE_LIBVLX_CONTROL_H
#define FAKE_LIBVLX_CONTROL_H

#include <stdint.h>

#include "vlx_mgmt_mzl/generated/libvlx_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { FAKE_VLX_MAX_MODULES = 8, FAKE_VLX_HOST = -1, FAKE_VLX_ANY = -2 };

/* Forgets every module, record, status, count, hold and text; the API
 * version becomes 3. The load counts stay. */
void fake_vlx_reset(void);
/* What vlx_get_sdk_api_version answers. */
void fake_vlx_set_api_version(uint32_t version);

/* Adds a module and returns its number (-1 when full). Its product record
 * carries the serial number, its PCI record bus = number + 1, device 0,
 * function 0 and the ids, its state record the state word, its device
 * identifiers record the name as control device and name + "-blk" as block
 * device. */
int fake_vlx_add_module(const char* device_name, uint64_t serial, uint16_t vendor_id,
                        uint16_t device_id, uint32_t state);
/* The record an info call of entry fills for module (or FAKE_VLX_HOST):
 * size bytes copied over the caller's record from its start, and the
 * status the call answers. */
void fake_vlx_set_record(int module, int entry, const void* bytes, uint32_t size, int32_t status);
/* The next n calls of entry answer these statuses in turn (before any
 * other rule), then the rules below apply again. */
void fake_vlx_set_call_statuses(int entry, const int32_t* statuses, uint32_t n);
/* Every call of entry answers status, whatever module it names (0 undoes). */
void fake_vlx_set_status(int entry, int32_t status);
/* Calls of entry for module, FAKE_VLX_HOST, or FAKE_VLX_ANY for all. */
uint32_t fake_vlx_calls(int entry, int module);
/* Erase counts and bad flags of a module's LEBs; the geometry record's
 * LEB count becomes n. */
void fake_vlx_set_erase_counts(int module, const uint32_t* counts, const uint8_t* bad, uint32_t n);
/* The raw device handle an open of the module leaves in its state. */
void fake_vlx_set_descriptor(int module, int32_t descriptor);
/* The beacon state of a module (vlx_quillon_set_beacon changes it too). */
uint8_t fake_vlx_beacon(int module);
void fake_vlx_set_beacon(int module, uint8_t state);

/* How often libvlx.so was loaded and unloaded in this process. */
uint32_t fake_vlx_loads(void);
uint32_t fake_vlx_unloads(void);

/* The bytes of the request the last call of entry received (a plain
 * request, an extended operation's request, a setting's request): copies
 * at most size bytes and returns how many the request had (0: none). */
uint32_t fake_vlx_last_request(int entry, void* out, uint32_t size);
/* The progress record the last extended or plain operation of entry
 * pointed at (vlx_progress or vlx_plain_progress); returns its size. */
uint32_t fake_vlx_last_progress(int entry, void* out, uint32_t size);
/* The words of the status record a plain form of entry returns; its
 * extended form answers words[0]. */
void fake_vlx_set_operation_status(int entry, const uint32_t* words, uint32_t n);

/* Progress values an operation of entry reports through its callback, in
 * order, before it returns (or before it waits while held). */
void fake_vlx_set_progress_steps(int entry, const int16_t* steps, uint32_t n);
/* Holds the next operations of entry: they report their steps and then
 * block until fake_vlx_release(entry). */
void fake_vlx_hold(int entry);
void fake_vlx_release(int entry);
/* Blocks until an operation of entry is held; returns how many are. */
uint32_t fake_vlx_wait_held(int entry);

/* Blocks until n operations of entry (extended or plain) have returned to
 * their caller; returns how many have. */
uint32_t fake_vlx_wait_returned(int entry, uint32_t n);

/* The media event log text vlx_quillon_get_mel hands out. */
void fake_vlx_set_mel_text(const char* text);
/* Texts handed out and not yet given back through vlx_quillon_free_mel. */
int32_t fake_vlx_mel_outstanding(void);

/* Used by the stand-in's libvlx.so, not by tests. */
void fake_vlx_note_load(void);
void fake_vlx_note_unload(void);
uint32_t fake_vlx_api_version(void);
int32_t fake_vlx_info(int entry, vlx_quillon_handle* handle, void* record, uint32_t size);
int32_t fake_vlx_host_info(int entry, void* record, uint32_t size);
int32_t fake_vlx_first(vlx_quillon_enum* iter, vlx_quillon_handle* handle);
int32_t fake_vlx_next(vlx_quillon_enum* iter, vlx_quillon_handle* handle);
int32_t fake_vlx_open(vlx_quillon_handle* handle, int open);
int32_t fake_vlx_module_call(int entry, vlx_quillon_handle* handle);
int32_t fake_vlx_global_call(int entry, int32_t otherwise);
int32_t fake_vlx_beacon_call(vlx_quillon_handle* handle, const uint8_t* set, uint8_t* get);
int32_t fake_vlx_erase_counts(vlx_quillon_handle* handle, vlx_quillon_leb_erase_counts* request);
void fake_vlx_note_request(int entry, const void* request, uint32_t size);
/* An extended operation: notes request and progress, reports the steps,
 * waits while held, answers the first status word. */
int32_t fake_vlx_operation(int entry, vlx_quillon_handle* handle, const void* request,
                           uint32_t size, const vlx_progress* progress);
/* A plain operation: the same over a plain request; fills words. */
void fake_vlx_plain_operation(int entry, const void* request, uint32_t size,
                              const vlx_plain_progress* progress, uint32_t* words, uint32_t n);
char* fake_vlx_take_mel(void);
void fake_vlx_give_mel(char* text);

#ifdef __cplusplus
}
#endif

#endif
