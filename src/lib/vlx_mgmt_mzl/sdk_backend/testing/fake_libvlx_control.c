/* State and control calls of the test stand-in of the outside SDK. */
#include "fake_libvlx_control.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* These sizes bound the fixed tables below, and longer input is cut to them. With 8 modules there
   are 10 slots: 0 to 7 for modules, 8 for the host-wide records and 9 for calls whose handle names
   no module. */
enum { RECORD_MAX = 1704, REQUEST_MAX = 128, STEPS_MAX = 16, WORDS_MAX = 5, LEBS_MAX = 4096,
       SLOTS = FAKE_VLX_MAX_MODULES + 2, HOST_SLOT = FAKE_VLX_MAX_MODULES,
       UNKNOWN_SLOT = FAKE_VLX_MAX_MODULES + 1 };

/* One scripted answer. The set flag tells a record scripted as zeros with status 0 from an entry
   that was never scripted, which gets the default record instead. */
typedef struct {
  unsigned char bytes[RECORD_MAX];
  uint32_t size;
  int32_t status;
  int set;
} record_t;

/* All state of one module. The host slot and the unknown slot use the same layout, though the
   unknown slot serves just for its call counts. */
typedef struct {
  char name[64];
  char block[72];
  uint64_t serial;
  uint16_t vendor_id;
  uint16_t device_id;
  uint32_t state;
  uint8_t beacon;
  /* An opened handle gets a pointer to this array, not a copy, so a later change of the words
     shows through handles that are already open. */
  int32_t open_state[2]; /* the second word is the raw device handle */
  uint32_t lebs;
  uint32_t counts[LEBS_MAX];
  uint8_t bad[LEBS_MAX];
  record_t records[VLX_SDK_ENTRY_COUNT];
  uint32_t calls[VLX_SDK_ENTRY_COUNT];
} slot_t;

/* Guards all the static state below. It must not be locked twice by one thread, so code that holds
   it calls the static helpers and not the public functions. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* Shared by the waits of all entries. Every wake-up is a broadcast, and each waiter tests its own
   condition again in a loop. */
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static slot_t slots[SLOTS];
static int module_count;
static uint32_t api_version = 3;
/* Left out of the reset, so a test compares these counts with an earlier reading instead of
   expecting them to start at zero. */
static uint32_t loads, unloads;
/* Zero means no override, so success cannot be forced through this table. */
static int32_t entry_status[VLX_SDK_ENTRY_COUNT];
static unsigned char last_request[VLX_SDK_ENTRY_COUNT][REQUEST_MAX];
static uint32_t last_request_size[VLX_SDK_ENTRY_COUNT];
static unsigned char last_progress[VLX_SDK_ENTRY_COUNT][sizeof(vlx_progress)];
static uint32_t last_progress_size[VLX_SDK_ENTRY_COUNT];
static uint32_t op_words[VLX_SDK_ENTRY_COUNT][WORDS_MAX];
static int16_t steps[VLX_SDK_ENTRY_COUNT][STEPS_MAX];
static uint32_t step_count[VLX_SDK_ENTRY_COUNT];
static int hold[VLX_SDK_ENTRY_COUNT];
/* Number of operations now blocked in run(). The reset leaves it alone because each woken
   operation takes off its own count; zeroing it first would make the unsigned count wrap. */
static uint32_t held[VLX_SDK_ENTRY_COUNT];
static uint32_t returned[VLX_SDK_ENTRY_COUNT];
/* A short queue for each entry: next is the position of the status to hand out, count the end of
   the list. */
static int32_t call_statuses[VLX_SDK_ENTRY_COUNT][STEPS_MAX];
static uint32_t call_status_next[VLX_SDK_ENTRY_COUNT];
static uint32_t call_status_count[VLX_SDK_ENTRY_COUNT];
static char mel_text[256];
static int32_t mel_outstanding;

/* The test-side calls ignore an entry outside the table. The SDK-side calls index with it
   directly, so they must be given a valid row number. */
static int valid_entry(int entry) { return entry >= 0 && entry < VLX_SDK_ENTRY_COUNT; }

/* With two modules added, 0 and 1 map to themselves, FAKE_VLX_HOST maps to slot 8, and 2 or
   FAKE_VLX_ANY gives -1. */
static int slot_of(int module) {
  if (module == FAKE_VLX_HOST) return HOST_SLOT;
  if (module >= 0 && module < module_count) return module;
  return -1;
}

/* The module a handle record names: the SDK's own note from an
 * enumeration step, else the index or the device name. -1: none. */
static int resolve(const vlx_quillon_handle* h) {
  /* The enumeration note wins over the index and the index over the path. The note is the module
     number plus one, so 0 can mean "no note". A note or index left over from before a reset yields
     -1 until that many modules exist again. */
  if (h == NULL) return -1;
  if (h->module != 0) return (int)h->module - 1 < module_count ? (int)h->module - 1 : -1;
  if (h->by_index) return h->index < (uint32_t)module_count ? (int)h->index : -1;
  if (h->path != NULL) {
    for (int i = 0; i < module_count; ++i) {
      /* This compares with the control name, not the block name; of two modules with equal names
         the one added first is found. */
      if (strcmp(h->path, slots[i].name) == 0) return i;
    }
  }
  return -1;
}

/* Calls with an unresolved handle land in the unknown slot, so they show up in the FAKE_VLX_ANY
   total but under no module number. */
static void count(int entry, int module) {
  slots[module >= 0 ? module : UNKNOWN_SLOT].calls[entry]++;
}

void fake_vlx_reset(void) {
  pthread_mutex_lock(&lock);
  memset(slots, 0, sizeof slots);
  module_count = 0;
  api_version = 3;
  memset(entry_status, 0, sizeof entry_status);
  /* Clearing the sizes is enough for requests and progress records, since the readers copy no more
     than the stored size. */
  memset(last_request_size, 0, sizeof last_request_size);
  memset(last_progress_size, 0, sizeof last_progress_size);
  memset(op_words, 0, sizeof op_words);
  memset(step_count, 0, sizeof step_count);
  memset(hold, 0, sizeof hold);
  memset(returned, 0, sizeof returned);
  memset(call_status_count, 0, sizeof call_status_count);
  memset(call_status_next, 0, sizeof call_status_next);
  mel_text[0] = '\0';
  mel_outstanding = 0;
  /* The holds were just cleared, so operations blocked in run() have to be woken here or they
     would sleep on. They then finish and add to the fresh returned counts. */
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

void fake_vlx_set_api_version(uint32_t version) {
  pthread_mutex_lock(&lock);
  api_version = version;
  pthread_mutex_unlock(&lock);
}

uint32_t fake_vlx_api_version(void) {
  pthread_mutex_lock(&lock);
  uint32_t v = api_version;
  pthread_mutex_unlock(&lock);
  return v;
}

int fake_vlx_add_module(const char* device_name, uint64_t serial, uint16_t vendor_id,
                        uint16_t device_id, uint32_t state) {
  pthread_mutex_lock(&lock);
  int m = -1;
  if (module_count < FAKE_VLX_MAX_MODULES) {
    /* The number handed out is the count before the increment, so the first module is 0. */
    m = module_count++;
    slot_t* s = &slots[m];
    memset(s, 0, sizeof *s);
    snprintf(s->name, sizeof s->name, "%s", device_name ? device_name : "");
    /* A null name leaves the control name empty and makes the block name "-blk". */
    snprintf(s->block, sizeof s->block, "%s-blk", device_name ? device_name : "");
    s->serial = serial;
    s->vendor_id = vendor_id;
    s->device_id = device_id;
    s->state = state;
    s->open_state[0] = 0x6f70656e;
    /* Gives each module its own descriptor, for example 102 for module 2, until
       fake_vlx_set_descriptor replaces it. */
    s->open_state[1] = 100 + m;
  }
  pthread_mutex_unlock(&lock);
  return m;
}

void fake_vlx_set_record(int module, int entry, const void* bytes, uint32_t size, int32_t status) {
  pthread_mutex_lock(&lock);
  int s = slot_of(module);
  if (s >= 0 && valid_entry(entry)) {
    record_t* r = &slots[s].records[entry];
    r->size = size < RECORD_MAX ? size : RECORD_MAX;
    /* With null bytes the earlier content stays, which is all zeros if nothing was scripted since
       the reset. The status and the size still take effect. */
    if (bytes != NULL) memcpy(r->bytes, bytes, r->size);
    r->status = status;
    r->set = 1;
  }
  pthread_mutex_unlock(&lock);
}

void fake_vlx_set_call_statuses(int entry, const int32_t* statuses, uint32_t n) {
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) {
    /* A new list replaces what was left of the old one and is read from its start. Past 16
       statuses the rest is dropped. */
    call_status_count[entry] = n < STEPS_MAX ? n : STEPS_MAX;
    call_status_next[entry] = 0;
    for (uint32_t i = 0; i < call_status_count[entry]; ++i) call_statuses[entry][i] = statuses[i];
  }
  pthread_mutex_unlock(&lock);
}

void fake_vlx_set_status(int entry, int32_t status) {
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) entry_status[entry] = status;
  pthread_mutex_unlock(&lock);
}

uint32_t fake_vlx_calls(int entry, int module) {
  uint32_t n = 0;
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) {
    if (module == FAKE_VLX_ANY) {
      /* The sum runs over all ten slots, so it includes host-wide calls and those with unresolved
         handles. */
      for (int i = 0; i < SLOTS; ++i) n += slots[i].calls[entry];
    } else {
      int s = slot_of(module);
      if (s >= 0) n = slots[s].calls[entry];
    }
  }
  pthread_mutex_unlock(&lock);
  return n;
}

void fake_vlx_set_erase_counts(int module, const uint32_t* counts, const uint8_t* bad, uint32_t n) {
  pthread_mutex_lock(&lock);
  int s = slot_of(module);
  /* Erase counts belong to a module, so the host slot is refused. */
  if (s >= 0 && s != HOST_SLOT) {
    slot_t* m = &slots[s];
    /* The clamped count also bounds the copy in fake_vlx_erase_counts and is what the default
       geometry record reports. */
    m->lebs = n < LEBS_MAX ? n : LEBS_MAX;
    for (uint32_t i = 0; i < m->lebs; ++i) {
      /* Either array may be null, which stands for all zeros. */
      m->counts[i] = counts ? counts[i] : 0;
      m->bad[i] = bad ? bad[i] : 0;
    }
  }
  pthread_mutex_unlock(&lock);
}

void fake_vlx_set_descriptor(int module, int32_t descriptor) {
  pthread_mutex_lock(&lock);
  int s = slot_of(module);
  if (s >= 0) slots[s].open_state[1] = descriptor;
  pthread_mutex_unlock(&lock);
}

uint8_t fake_vlx_beacon(int module) {
  pthread_mutex_lock(&lock);
  int s = slot_of(module);
  uint8_t b = s >= 0 ? slots[s].beacon : 0;
  pthread_mutex_unlock(&lock);
  return b;
}

void fake_vlx_set_beacon(int module, uint8_t state) {
  pthread_mutex_lock(&lock);
  int s = slot_of(module);
  if (s >= 0) slots[s].beacon = state;
  pthread_mutex_unlock(&lock);
}

uint32_t fake_vlx_loads(void) {
  pthread_mutex_lock(&lock);
  uint32_t n = loads;
  pthread_mutex_unlock(&lock);
  return n;
}

uint32_t fake_vlx_unloads(void) {
  pthread_mutex_lock(&lock);
  uint32_t n = unloads;
  pthread_mutex_unlock(&lock);
  return n;
}

uint32_t fake_vlx_last_request(int entry, void* out, uint32_t size) {
  uint32_t n = 0;
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) {
    n = last_request_size[entry];
    /* The return value is the stored size, not the copied one: with 8 bytes stored and room for 4,
       this copies 4 and returns 8. A null out just asks for the size. */
    if (out != NULL) memcpy(out, last_request[entry], size < n ? size : n);
  }
  pthread_mutex_unlock(&lock);
  return n;
}

uint32_t fake_vlx_last_progress(int entry, void* out, uint32_t size) {
  uint32_t n = 0;
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) {
    n = last_progress_size[entry];
    if (out != NULL) memcpy(out, last_progress[entry], size < n ? size : n);
  }
  pthread_mutex_unlock(&lock);
  return n;
}

void fake_vlx_set_operation_status(int entry, const uint32_t* words, uint32_t n) {
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) {
    /* A list shorter than five words leaves the others zero instead of keeping old values. */
    memset(op_words[entry], 0, sizeof op_words[entry]);
    for (uint32_t i = 0; i < n && i < WORDS_MAX; ++i) op_words[entry][i] = words[i];
  }
  pthread_mutex_unlock(&lock);
}

void fake_vlx_set_progress_steps(int entry, const int16_t* values, uint32_t n) {
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) {
    step_count[entry] = n < STEPS_MAX ? n : STEPS_MAX;
    for (uint32_t i = 0; i < step_count[entry]; ++i) steps[entry][i] = values[i];
  }
  pthread_mutex_unlock(&lock);
}

void fake_vlx_hold(int entry) {
  pthread_mutex_lock(&lock);
  /* Takes effect for an operation that has not yet made its hold check in run(), even if it has
     already started to report its steps. */
  if (valid_entry(entry)) hold[entry] = 1;
  pthread_mutex_unlock(&lock);
}

void fake_vlx_release(int entry) {
  pthread_mutex_lock(&lock);
  if (valid_entry(entry)) hold[entry] = 0;
  /* Wakes the waiters of every entry; those of entries still held go back to sleep. */
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

uint32_t fake_vlx_wait_held(int entry) {
  uint32_t n = 0;
  pthread_mutex_lock(&lock);
  /* An invalid entry returns 0 at once. Otherwise there is no time limit, so the hold must be set
     and the operation started on another thread before or during this wait. */
  if (valid_entry(entry)) {
    while (held[entry] == 0) pthread_cond_wait(&changed, &lock);
    n = held[entry];
  }
  pthread_mutex_unlock(&lock);
  return n;
}

void fake_vlx_set_mel_text(const char* text) {
  pthread_mutex_lock(&lock);
  /* Text beyond 255 characters is cut, and null stands for an empty text. */
  snprintf(mel_text, sizeof mel_text, "%s", text ? text : "");
  pthread_mutex_unlock(&lock);
}

int32_t fake_vlx_mel_outstanding(void) {
  pthread_mutex_lock(&lock);
  int32_t n = mel_outstanding;
  pthread_mutex_unlock(&lock);
  return n;
}

/* ---------------------------------------------------------- the SDK side */

void fake_vlx_note_load(void) {
  pthread_mutex_lock(&lock);
  ++loads;
  pthread_mutex_unlock(&lock);
}

void fake_vlx_note_unload(void) {
  pthread_mutex_lock(&lock);
  ++unloads;
  pthread_mutex_unlock(&lock);
}

static void put(void* record, uint32_t size, uint32_t offset, const void* value, uint32_t n) {
  /* A value is written whole or not at all. In a 48-byte record, 4 bytes at offset 44 fit, but 8
     bytes there are left out. */
  if (offset + n <= size) memcpy((unsigned char*)record + offset, value, n);
}

/* What a module's record holds when no test set it. */
static void default_record(int m, int entry, void* record, uint32_t size) {
  const slot_t* s = &slots[m];
  /* Bus numbers start at 1, so module 0 sits on bus 1. */
  uint8_t bus = (uint8_t)(m + 1);
  /* The ids are stored with 16 bits but the PCI record has 32-bit fields, so they are widened
     before the 4-byte copies. */
  uint32_t vendor = s->vendor_id, device = s->device_id;
  switch (entry) {
    case VLX_SDK_ENTRY_vlx_quillon_get_product_info:
      put(record, size, VLX_PRODUCT_INFO_SERIAL, &s->serial, 8);
      break;
    case VLX_SDK_ENTRY_vlx_quillon_get_pci_info:
      put(record, size, VLX_PCI_INFO_BUS, &bus, 1);
      put(record, size, VLX_PCI_INFO_VENDOR_ID, &vendor, 4);
      put(record, size, VLX_PCI_INFO_DEVICE_ID, &device, 4);
      break;
    case VLX_SDK_ENTRY_vlx_quillon_get_device_state:
      put(record, size, VLX_DEVICE_STATE_WORD, &s->state, 4);
      break;
    case VLX_SDK_ENTRY_vlx_quillon_get_device_identifiers:
      put(record, size, VLX_DEVICE_ID_CONTROL_NAME, s->name, (uint32_t)strlen(s->name) + 1);
      put(record, size, VLX_DEVICE_ID_BLOCK_NAME, s->block, (uint32_t)strlen(s->block) + 1);
      break;
    case VLX_SDK_ENTRY_vlx_quillon_get_get_channel_geometry:
      put(record, size, VLX_GEOMETRY_LEB_COUNT, &s->lebs, 4);
      break;
    default:
      /* Entries without a default leave the caller's record as it was; the call still succeeds. */
      break;
  }
}

static int32_t answer(int entry, int slot, void* record, uint32_t size, int use_default) {
  int32_t scripted = 0;
  int have_scripted = 0;
  /* A queued status is used up here even if one of the checks below then decides the answer, so
     the queue counts calls and not delivered statuses. */
  if (call_status_next[entry] < call_status_count[entry]) {
    scripted = call_statuses[entry][call_status_next[entry]++];
    have_scripted = 1;
  }
  if (entry_status[entry] != 0) return entry_status[entry];
  if (slot < 0) return 1; /* no such module */
  /* A queued 0 means "no failure this time" and goes on to the record. With 0, 0, 5, 0 queued, the
     third call returns 5 and the others fill the record as usual. */
  if (have_scripted && scripted != 0) return scripted;
  if (slot < 0) return 1; /* no such module */
  const record_t* r = &slots[slot].records[entry];
  if (r->set) {
    /* The record is copied even when its status is not 0, which lets a test script a call that
       returns data along with a non-zero status. */
    if (record != NULL) memcpy(record, r->bytes, r->size < size ? r->size : size);
    return r->status;
  }
  /* Host-wide calls turn the defaults off, since default_record describes a module. Callers that
     want just the status pass a null record. */
  if (use_default && record != NULL) default_record(slot, entry, record, size);
  return 0;
}

int32_t fake_vlx_info(int entry, vlx_quillon_handle* handle, void* record, uint32_t size) {
  pthread_mutex_lock(&lock);
  int m = resolve(handle);
  /* Counted before the answer is worked out, so failing calls count too. */
  count(entry, m);
  int32_t status = answer(entry, m, record, size, 1);
  pthread_mutex_unlock(&lock);
  return status;
}

int32_t fake_vlx_host_info(int entry, void* record, uint32_t size) {
  pthread_mutex_lock(&lock);
  count(entry, HOST_SLOT);
  int32_t status = answer(entry, HOST_SLOT, record, size, 0);
  pthread_mutex_unlock(&lock);
  return status;
}

static int32_t step(vlx_quillon_enum* iter, vlx_quillon_handle* handle) {
  /* The first iterator word is the next position. With two modules, two steps note 1 and 2 in the
     handle, and the third returns 1 as the end and changes nothing. */
  uint32_t position = iter->words[0];
  if (position >= (uint32_t)module_count) return 1;
  handle->module = position + 1;
  iter->words[0] = position + 1;
  return 0;
}

int32_t fake_vlx_first(vlx_quillon_enum* iter, vlx_quillon_handle* handle) {
  pthread_mutex_lock(&lock);
  count(VLX_SDK_ENTRY_first_quillon_handle, HOST_SLOT);
  /* Enumeration looks at the entry-wide status alone; queued statuses and scripted records have no
     effect on it. */
  int32_t status = entry_status[VLX_SDK_ENTRY_first_quillon_handle];
  if (status == 0) {
    /* Starting again rewinds the iterator, whatever it held before. */
    iter->words[0] = 0;
    status = step(iter, handle);
  }
  pthread_mutex_unlock(&lock);
  return status;
}

int32_t fake_vlx_next(vlx_quillon_enum* iter, vlx_quillon_handle* handle) {
  pthread_mutex_lock(&lock);
  count(VLX_SDK_ENTRY_next_quillon_handle, HOST_SLOT);
  int32_t status = entry_status[VLX_SDK_ENTRY_next_quillon_handle];
  if (status == 0) status = step(iter, handle);
  pthread_mutex_unlock(&lock);
  return status;
}

int32_t fake_vlx_open(vlx_quillon_handle* handle, int open) {
  int entry = open ? VLX_SDK_ENTRY_open_quillon_handle : VLX_SDK_ENTRY_close_quillon_handle;
  pthread_mutex_lock(&lock);
  int m = resolve(handle);
  count(entry, m);
  int32_t status = answer(entry, m, NULL, 0, 0);
  if (status == 0) {
    /* A status of 0 implies that the handle was resolved, because answer() returns 1 for a
       negative slot; m is therefore a valid index here and in the calls below that test the status
       the same way. */
    handle->open_state = open ? slots[m].open_state : NULL;
    handle->open = open ? 1 : 0;
  }
  pthread_mutex_unlock(&lock);
  return status;
}

int32_t fake_vlx_module_call(int entry, vlx_quillon_handle* handle) {
  pthread_mutex_lock(&lock);
  int m = resolve(handle);
  count(entry, m);
  int32_t status = answer(entry, m, NULL, 0, 0);
  pthread_mutex_unlock(&lock);
  return status;
}

int32_t fake_vlx_global_call(int entry, int32_t otherwise) {
  pthread_mutex_lock(&lock);
  count(entry, HOST_SLOT);
  int32_t status = entry_status[entry] != 0 ? entry_status[entry] : otherwise;
  pthread_mutex_unlock(&lock);
  return status;
}

int32_t fake_vlx_beacon_call(vlx_quillon_handle* handle, const uint8_t* set, uint8_t* get) {
  /* A non-null set pointer makes this the setter; otherwise it counts and answers as the getter. */
  int entry = set ? VLX_SDK_ENTRY_vlx_quillon_set_beacon : VLX_SDK_ENTRY_vlx_quillon_get_beacon;
  pthread_mutex_lock(&lock);
  int m = resolve(handle);
  count(entry, m);
  int32_t status = answer(entry, m, NULL, 0, 0);
  if (status == 0 && set) slots[m].beacon = *set;
  if (status == 0 && get) *get = slots[m].beacon;
  pthread_mutex_unlock(&lock);
  return status;
}

int32_t fake_vlx_erase_counts(vlx_quillon_handle* handle, vlx_quillon_leb_erase_counts* request) {
  int entry = VLX_SDK_ENTRY_vlx_quillon_get_leb_erase_counts;
  pthread_mutex_lock(&lock);
  int m = resolve(handle);
  count(entry, m);
  int32_t status = answer(entry, m, NULL, 0, 0);
  if (status == 0 && request != NULL && request->entries != NULL) {
    /* Stops at the shorter of the caller's array and the module's list; entries past the list keep
       their old content and the request's count is not adjusted. */
    for (uint32_t i = 0; i < request->count && i < slots[m].lebs; ++i) {
      request->entries[i].erase_count = slots[m].counts[i];
      request->entries[i].bad = slots[m].bad[i];
    }
  }
  pthread_mutex_unlock(&lock);
  return status;
}

void fake_vlx_note_request(int entry, const void* request, uint32_t size) {
  pthread_mutex_lock(&lock);
  /* The kept size is the cut one, so a request longer than 128 bytes is reported as 128. */
  uint32_t n = size < REQUEST_MAX ? size : REQUEST_MAX;
  if (request != NULL) memcpy(last_request[entry], request, n);
  last_request_size[entry] = request ? n : 0;
  pthread_mutex_unlock(&lock);
}

/* Reports the steps through the callback outside the lock, then waits
 * while the entry is held. */
static void run(int entry, vlx_progress_fn callback, void* context) {
  /* Called with the lock held and returns with it held, but gives it up in between. Any shared
     state the caller read before must be read again afterwards. */
  int16_t values[STEPS_MAX];
  uint32_t n = step_count[entry];
  /* The steps are copied because a test may script new ones once the lock is dropped. */
  memcpy(values, steps[entry], sizeof values);
  pthread_mutex_unlock(&lock);
  /* Without the lock, a callback can itself use the control calls; with it, such a call would
     block on the mutex its own thread holds. */
  for (uint32_t i = 0; i < n && callback != NULL; ++i) callback(0, values[i], context);
  pthread_mutex_lock(&lock);
  if (hold[entry]) {
    /* The count goes up before the broadcast so that fake_vlx_wait_held sees this operation as
       blocked. */
    held[entry]++;
    pthread_cond_broadcast(&changed);
    while (hold[entry]) pthread_cond_wait(&changed, &lock);
    held[entry]--;
  }
}

int32_t fake_vlx_operation(int entry, vlx_quillon_handle* handle, const void* request,
                           uint32_t size, const vlx_progress* progress) {
  /* Must come before the lock is taken, since the function locks for itself. */
  fake_vlx_note_request(entry, request, size);
  pthread_mutex_lock(&lock);
  int m = resolve(handle);
  count(entry, m);
  last_progress_size[entry] = progress ? (uint32_t)sizeof *progress : 0;
  if (progress) memcpy(last_progress[entry], progress, sizeof *progress);
  run(entry, progress ? progress->callback : NULL, progress ? progress->context : NULL);
  /* Read after the wait, so a test can hold an operation, choose its outcome and then release it.
     Queued statuses are not consulted, and an unresolved handle does not fail the operation. */
  int32_t status = entry_status[entry] != 0 ? entry_status[entry] : (int32_t)op_words[entry][0];
  returned[entry]++;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  return status;
}

void fake_vlx_plain_operation(int entry, const void* request, uint32_t size,
                              const vlx_plain_progress* progress, uint32_t* words, uint32_t n) {
  fake_vlx_note_request(entry, request, size);
  pthread_mutex_lock(&lock);
  count(entry, HOST_SLOT);
  last_progress_size[entry] = progress ? (uint32_t)sizeof *progress : 0;
  if (progress) memcpy(last_progress[entry], progress, sizeof *progress);
  run(entry, progress ? progress->callback : NULL, progress ? progress->context : NULL);
  for (uint32_t i = 0; i < n && i < WORDS_MAX; ++i) words[i] = op_words[entry][i];
  /* The override replaces the first word and leaves the others, so words needs room for at least
     one. */
  if (entry_status[entry] != 0) words[0] = (uint32_t)entry_status[entry];
  returned[entry]++;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
}

char* fake_vlx_take_mel(void) {
  pthread_mutex_lock(&lock);
  size_t n = strlen(mel_text) + 1;
  char* text = malloc(n);
  if (text != NULL) {
    memcpy(text, mel_text, n);
    /* Raised just for a text that was really handed out; a failed allocation returns null and
       leaves the count alone. */
    ++mel_outstanding;
  }
  pthread_mutex_unlock(&lock);
  return text;
}

void fake_vlx_give_mel(char* text) {
  /* Null was never counted as handed out, so it must not lower the count. */
  if (text == NULL) return;
  free(text);
  pthread_mutex_lock(&lock);
  --mel_outstanding;
  pthread_mutex_unlock(&lock);
}

uint32_t fake_vlx_wait_returned(int entry, uint32_t n) {
  pthread_mutex_lock(&lock);
  while (returned[entry] < n) pthread_cond_wait(&changed, &lock);
  /* The count runs from the last reset and may already be above n when the wait ends. */
  uint32_t got = returned[entry];
  pthread_mutex_unlock(&lock);
  return got;
}
