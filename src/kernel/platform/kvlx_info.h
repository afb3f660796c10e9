// The info tree: named directories, typed values, text reports and sequence
// reports that every driver layer publishes, reached by dotted paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum {
  KVLX_INFO_DIR = 1,
  KVLX_INFO_INT32 = 2,
  KVLX_INFO_UINT32 = 3,
  KVLX_INFO_UINT64 = 4,
  KVLX_INFO_STRING = 5,
  KVLX_INFO_TEXT = 6,
  KVLX_INFO_SEQFILE = 7,
};

#define KVLX_INFO_READ 0x100
#define KVLX_INFO_WRITE 0x80
#define KVLX_INFO_PATH_BYTES 256
// Largest listing a request is given; the full length is still reported.
#define KVLX_INFO_LIST_MAX (1u << 20)

struct kvlx_info_node;

struct kvlx_info_desc {
  uint32_t type;
  uint64_t size;
  void *data;
};

struct kvlx_info_data_handle {
  struct kvlx_info_node *node;
  char *buf;
  uint64_t size;
  uint64_t valid;
  uint64_t total;
  uint32_t end;
};

// Value handler: command 256 read or 128 write.
typedef int (*kvlx_info_handler_fn)(void *data, uint32_t cmd, struct kvlx_info_desc *rd,
                                    struct kvlx_info_desc *wr);
typedef int (*kvlx_info_print_fn)(void *data, uint32_t cmd, struct kvlx_info_data_handle *h);

struct kvlx_info_seq_ops {
  void *(*init)(void *data, uint64_t *pos, struct kvlx_info_data_handle *h);
  void *(*next)(void *data, void *rec, uint64_t *pos);
  void (*stop)(void *data, void *rec);
  int (*show)(void *data, void *rec, struct kvlx_info_data_handle *h);
};

// The part of the control request's record that the access path uses.
struct kvlx_info_access {
  char path[KVLX_INFO_PATH_BYTES];
  uint32_t size;
  uint32_t type;
  uint32_t access;
  uint32_t reserved;
  uint64_t value;
};
static_assert(offsetof(struct kvlx_info_access, size) == 256, "access record");
static_assert(offsetof(struct kvlx_info_access, access) == 264, "access record");
static_assert(offsetof(struct kvlx_info_access, value) == 272, "access record");

int kvlx_info_create_dir(struct kvlx_info_node *parent, const char *name,
                         struct kvlx_info_node **out);
int kvlx_info_create_proc(struct kvlx_info_node *parent, const char *name, uint32_t type,
                          uint32_t mode, kvlx_info_handler_fn handler, void *data, uint64_t size);
int kvlx_info_create_proc_default(struct kvlx_info_node *parent, const char *name, uint32_t type,
                                  uint32_t mode, void *data, uint64_t size);
int kvlx_info_create_text(struct kvlx_info_node *parent, const char *name, uint32_t mode,
                          kvlx_info_print_fn print, void *data);
int kvlx_info_create_seqf(struct kvlx_info_node *parent, const char *name, uint32_t mode,
                          const struct kvlx_info_seq_ops *ops, void *data);
void kvlx_info_remove_node(struct kvlx_info_node **node);

const char *kvlx_info_node_get_name(const struct kvlx_info_node *node);
struct kvlx_info_node *kvlx_info_data_node(struct kvlx_info_data_handle *h);
int kvlx_info_printf(struct kvlx_info_data_handle *h, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int kvlx_info_handle_cmd(uint32_t cmd, struct kvlx_info_desc *rd, struct kvlx_info_desc *wr,
                         void *data);
// The access path: `rec` is the driver's copy of the caller's record (read
// and updated), `user_buf` the caller's data buffer.
int info_ioctl_proc(struct kvlx_info_access *rec, void *user_buf);
