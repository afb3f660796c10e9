// Info tree.
#include "platform/kvlx_info.h"

#include <stdarg.h>

#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"

struct kvlx_info_node {
  kvlx_info_node *parent;
  void *data;
  uint32_t type;
  uint64_t size;
  uint32_t mode;
  void *platform_slot;  // the platform's own; never read here
  kvlx_info_node *sib_next;
  kvlx_info_node *all_next, *all_prev;  // tree-wide circular list
  kvlx_info_node *first_child, *last_child;
  kvlx_info_handler_fn handler;
  kvlx_info_print_fn print;
  const kvlx_info_seq_ops *seq;
  size_t alloc_bytes;
  char name[1];
};

namespace {

vortel_mutex g_lock;
kvlx_info_node *g_root = nullptr;
bool g_lock_ready = false;

kvlx_info_node *new_node(const char *name, uint32_t type, uint32_t mode, void *data) {
  size_t len = kvlx_strlen(name);
  size_t bytes = sizeof(kvlx_info_node) + len;
  auto *n = static_cast<kvlx_info_node *>(kvlx_malloc(bytes));
  if (!n) return nullptr;
  kvlx_memset(n, 0, bytes);
  kvlx_memcpy(n->name, name, len + 1);
  n->alloc_bytes = bytes;
  n->type = type;
  n->mode = mode;
  n->data = data;
  n->all_next = n->all_prev = n;
  return n;
}

void free_node(kvlx_info_node *n) { kvlx_free(n, n->alloc_bytes); }

kvlx_info_node *find_child(kvlx_info_node *dir, const char *name, size_t len) {
  for (kvlx_info_node *c = dir->first_child; c; c = c->sib_next)
    if (kvlx_strlen(c->name) == len && kvlx_memcmp(c->name, name, len) == 0) return c;
  return nullptr;
}

// Links a new node under parent (the tree lock is held): -17 on a name clash.
int link_node(kvlx_info_node *parent, kvlx_info_node *n) {
  if (find_child(parent, n->name, kvlx_strlen(n->name))) return -17;
  n->parent = parent;
  if (parent->last_child)
    parent->last_child->sib_next = n;
  else
    parent->first_child = n;
  parent->last_child = n;
  n->all_next = parent;
  n->all_prev = parent->all_prev;
  parent->all_prev->all_next = n;
  parent->all_prev = n;
  return 0;
}

void unlink_node(kvlx_info_node *n) {
  kvlx_info_node *p = n->parent;
  if (p) {
    kvlx_info_node **pp = &p->first_child;
    kvlx_info_node *prev = nullptr;
    while (*pp && *pp != n) {
      prev = *pp;
      pp = &(*pp)->sib_next;
    }
    if (*pp) *pp = n->sib_next;
    if (p->last_child == n) p->last_child = prev;
  }
  n->all_prev->all_next = n->all_next;
  n->all_next->all_prev = n->all_prev;
  n->all_next = n->all_prev = n;
}

int create_leaf(kvlx_info_node *parent, kvlx_info_node *n) {
  vortel_mutex_lock(&g_lock);
  int rc = link_node(parent, n);
  vortel_mutex_unlock(&g_lock);
  if (rc) free_node(n);
  return rc;
}

// Runs a report once (into h's buffer, or measuring): 0 or the report's code.
int run_report(kvlx_info_node *n, kvlx_info_data_handle *h) {
  if (n->type == KVLX_INFO_TEXT) {
    if (!n->print) return -5;
    return n->print(n->data, 256, h);
  }
  if (!n->seq || !n->seq->init) return -5;
  uint64_t pos = 0;
  void *rec = n->seq->init(n->data, &pos, h);
  int rc = 0;
  void *last = rec;
  while (rec) {
    last = rec;
    rc = n->seq->show ? n->seq->show(n->data, rec, h) : 0;
    if (rc) break;
    rec = n->seq->next ? n->seq->next(n->data, rec, &pos) : nullptr;
    if (rec) last = rec;
  }
  if (n->seq->stop) n->seq->stop(n->data, last);
  return rc;
}

int neg(int code) { return code < 0 ? code : -code; }

void *big_alloc(size_t n) { return kvlx_vmalloc(n); }
void big_free(void *p, size_t n) { kvlx_vfree(p, n); }

int report_access(kvlx_info_node *n, kvlx_info_access *rec, void *user_buf) {
  kvlx_info_data_handle h = {n, nullptr, 0, 0, 0, 1};
  int rc = run_report(n, &h);
  if (rc) return neg(rc);
  uint64_t len = h.total;
  if (rec->size == 0) {
    rec->size = uint32_t(len);
    rec->type = n->type;
    rec->access = n->mode;
    return 0;
  }
  if (len == 0) {
    rec->size = 0;
    return 0;
  }
  // One byte more than the report: the formatter's terminating NUL must not
  // cost the report its last character. A report that grew since it was
  // measured (a state that changed meanwhile) is made again at its new
  // length, so the reader gets one whole rendering, never the front of a
  // newer one cut at the older one's length.
  char *buf = nullptr;
  kvlx_info_data_handle h2;
  for (int attempt = 0;; ++attempt) {
    buf = static_cast<char *>(big_alloc(len + 1));
    if (!buf) return -12;
    h2 = {n, buf, len + 1, 0, 0, 1};
    rc = run_report(n, &h2);
    if (rc != 0 || h2.total <= len || attempt == 3) break;
    big_free(buf, len + 1);
    len = h2.total;
  }
  if (rc == 0) {
    uint64_t valid = h2.valid < len ? h2.valid : len;
    if (rec->size > valid) rec->size = uint32_t(valid);
    if (kvlx_copy_to_user(user_buf, buf, rec->size)) rc = -14;
  } else {
    rc = neg(rc);
  }
  big_free(buf, len + 1);
  return rc;
}

int value_access(kvlx_info_node *n, kvlx_info_access *rec, void *user_buf) {
  kvlx_info_handler_fn fn = n->handler;
  bool is_string = n->type == KVLX_INFO_STRING;
  char *buf = nullptr;
  if (is_string && n->size) {
    // Sized by the node, never by the caller's word: a write must fit the
    // node and a read must hold it.
    buf = static_cast<char *>(big_alloc(n->size));
    if (!buf) return -12;
    kvlx_memset(buf, 0, n->size);
  }
  void *data = is_string ? static_cast<void *>(buf) : static_cast<void *>(&rec->value);
  int rc = 0;
  if (rec->access & KVLX_INFO_WRITE) {
    if (n->size < rec->size) {
      rc = -12;
    } else if (is_string && kvlx_copy_from_user(buf, user_buf, rec->size)) {
      rc = -14;
    } else {
      kvlx_info_desc wr = {n->type, n->size, data};
      rc = fn ? fn(n->data, 128, nullptr, &wr) : kvlx_info_handle_cmd(128, nullptr, &wr, n->data);
    }
  }
  if (rc == 0 && (rec->access & KVLX_INFO_READ)) {
    if (rec->size < n->size) {
      rc = -12;
    } else {
      kvlx_info_desc rd = {n->type, n->size, data};
      rc = fn ? fn(n->data, 256, &rd, nullptr) : kvlx_info_handle_cmd(256, &rd, nullptr, n->data);
      if (rc == 0 && is_string) {
        uint64_t m = rec->size < rd.size ? rec->size : rd.size;
        if (kvlx_copy_to_user(user_buf, buf, m)) rc = -14;
      }
    }
  }
  if (buf) big_free(buf, n->size);
  return rc;
}

struct list_out {
  char *buf;
  uint64_t cap;
  uint64_t pos;    // bytes placed in buf
  uint64_t total;  // bytes the whole listing takes
};

void put(list_out *o, const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i, ++o->total)
    if (o->pos < o->cap) o->buf[o->pos++] = s[i];
}

void put_path(list_out *o, const kvlx_info_node *n) {
  if (n->parent) put_path(o, n->parent);
  put(o, ".", 1);
  put(o, n->name, kvlx_strlen(n->name));
}

int list_access(kvlx_info_access *rec, void *user_buf) {
  uint64_t cap = rec->size < KVLX_INFO_LIST_MAX ? rec->size : KVLX_INFO_LIST_MAX;
  char *buf = nullptr;
  if (cap) {
    buf = static_cast<char *>(big_alloc(cap));
    if (!buf) return -12;
    kvlx_memset(buf, 0, cap);
  }
  list_out o = {buf, cap, 0, 0};
  if (g_root) {
    kvlx_info_node *n = g_root;
    do {
      if (n->type != KVLX_INFO_DIR) {
        put_path(&o, n);
        put(&o, "", 1);
      }
      n = n->all_next;
    } while (n != g_root);
  }
  int rc = 0;
  if (cap && kvlx_copy_to_user(user_buf, buf, cap)) rc = -14;
  if (buf) big_free(buf, cap);
  if (rc) return rc;
  rec->size = uint32_t(o.total);
  rec->type = KVLX_INFO_STRING;
  rec->access = KVLX_INFO_READ;
  return 0;
}

// Resolves a dotted path (tree lock held); null when no node answers it.
kvlx_info_node *resolve(const char *path) {
  if (!g_root) return nullptr;
  kvlx_info_node *cur = nullptr;
  const char *p = path;
  for (;;) {
    while (*p == '.') ++p;
    if (!*p) break;
    const char *start = p;
    while (*p && *p != '.') ++p;
    size_t len = size_t(p - start);
    if (!cur) {
      if (kvlx_strlen(g_root->name) != len || kvlx_memcmp(g_root->name, start, len) != 0)
        return nullptr;
      cur = g_root;
    } else {
      if (cur->type != KVLX_INFO_DIR) return nullptr;
      cur = find_child(cur, start, len);
      if (!cur) return nullptr;
    }
  }
  return cur;
}

}  // namespace

int kvlx_info_create_dir(kvlx_info_node *parent, const char *name, kvlx_info_node **out) {
  if (!name) return -22;
  kvlx_info_node *n = new_node(name, KVLX_INFO_DIR, 0x16D, nullptr);
  if (!n) return -12;
  if (!parent) {
    if (g_root) {
      free_node(n);
      return -17;
    }
    vortel_mutex_init(&g_lock, "vlx_kinfo");
    g_lock_ready = true;
    g_root = n;
    if (out) *out = n;
    return 0;
  }
  if (parent->type != KVLX_INFO_DIR) {
    free_node(n);
    return -22;
  }
  int rc = create_leaf(parent, n);
  if (rc == 0 && out) *out = n;
  return rc;
}

int kvlx_info_create_proc(kvlx_info_node *parent, const char *name, uint32_t type, uint32_t mode,
                          kvlx_info_handler_fn handler, void *data, uint64_t size) {
  if (!parent || !name || type < KVLX_INFO_INT32 || type > KVLX_INFO_STRING ||
      parent->type != KVLX_INFO_DIR)
    return -22;
  kvlx_info_node *n = new_node(name, type, mode, data);
  if (!n) return -12;
  n->handler = handler;
  n->size = type == KVLX_INFO_UINT64 ? 8 : type == KVLX_INFO_STRING ? size : 4;
  return create_leaf(parent, n);
}

int kvlx_info_create_proc_default(kvlx_info_node *parent, const char *name, uint32_t type,
                                  uint32_t mode, void *data, uint64_t size) {
  return kvlx_info_create_proc(parent, name, type, mode, nullptr, data, size);
}

int kvlx_info_create_text(kvlx_info_node *parent, const char *name, uint32_t mode,
                          kvlx_info_print_fn print, void *data) {
  if (!parent || !name || parent->type != KVLX_INFO_DIR) return -22;
  kvlx_info_node *n = new_node(name, KVLX_INFO_TEXT, mode, data);
  if (!n) return -12;
  n->print = print;
  return create_leaf(parent, n);
}

int kvlx_info_create_seqf(kvlx_info_node *parent, const char *name, uint32_t mode,
                          const kvlx_info_seq_ops *ops, void *data) {
  if (!parent || !name || parent->type != KVLX_INFO_DIR) return -22;
  kvlx_info_node *n = new_node(name, KVLX_INFO_SEQFILE, mode, data);
  if (!n) return -12;
  n->seq = ops;
  return create_leaf(parent, n);
}

void kvlx_info_remove_node(kvlx_info_node **place) {
  if (!place || !*place) return;
  kvlx_info_node *start = *place;
  bool is_root = start == g_root;
  vortel_mutex_lock(&g_lock);
  kvlx_info_node *n = start;
  for (;;) {
    while (n->first_child) n = n->first_child;  // down to a leaf or empty directory
    kvlx_info_node *up = n->parent;
    bool done = n == start;
    unlink_node(n);
    free_node(n);
    if (done) break;
    n = up;
  }
  if (is_root) g_root = nullptr;
  vortel_mutex_unlock(&g_lock);
  if (is_root && g_lock_ready) {
    vortel_mutex_destroy(&g_lock);
    g_lock_ready = false;
  }
  *place = nullptr;
}

const char *kvlx_info_node_get_name(const kvlx_info_node *node) { return node->name; }

kvlx_info_node *kvlx_info_data_node(kvlx_info_data_handle *h) { return h->node; }

int kvlx_info_printf(kvlx_info_data_handle *h, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n;
  if (h->buf && h->size > h->valid) {
    uint64_t room = h->size - h->valid;
    n = kvlx_vsnprintf(h->buf + h->valid, room, fmt, ap);
    if (n >= 0) {
      if (uint64_t(n) >= room)
        h->valid = h->size;  // did not fit: the buffer is full
      else
        h->valid += uint64_t(n);
    }
  } else {
    n = kvlx_vsnprintf(nullptr, 0, fmt, ap);
    if (h->buf && n > 0) h->valid = h->size;
  }
  va_end(ap);
  if (n < 0) return 0;
  h->total += uint64_t(n);
  return n;
}

int kvlx_info_handle_cmd(uint32_t cmd, kvlx_info_desc *rd, kvlx_info_desc *wr, void *data) {
  if (cmd == 256 && rd) kvlx_memcpy(rd->data, data, rd->size);
  if (cmd == 128 && wr) kvlx_memcpy(data, wr->data, wr->size);
  return 0;
}

int info_ioctl_proc(kvlx_info_access *rec, void *user_buf) {
  rec->path[KVLX_INFO_PATH_BYTES - 1] = 0;  // the caller's path always ends here
  if (!g_lock_ready) return -2;
  vortel_mutex_lock(&g_lock);
  int rc;
  if (rec->path[0] == 0) {
    rc = list_access(rec, user_buf);
  } else {
    kvlx_info_node *n = resolve(rec->path);
    if (!n) {
      kvlx_print("<6>vlxinf Cannot find node %s.\n", rec->path);
      rc = -2;
    } else if (rec->size != 0 && (rec->type == 0 || rec->access == 0)) {
      rc = -22;
    } else if (rec->size != 0 &&
               ((rec->access & n->mode) == 0 ||
                (rec->access & (KVLX_INFO_READ | KVLX_INFO_WRITE) & ~n->mode) != 0)) {
      rc = -13;
    } else if (rec->size != 0 && rec->type != n->type) {
      rc = -22;
    } else if (n->type == KVLX_INFO_TEXT || n->type == KVLX_INFO_SEQFILE) {
      rc = report_access(n, rec, user_buf);
    } else if (rec->size == 0) {
      rec->size = uint32_t(n->size);
      rec->type = n->type;
      rec->access = n->mode;
      rc = 0;
    } else {
      rc = value_access(n, rec, user_buf);
    }
  }
  vortel_mutex_unlock(&g_lock);
  return rc;
}
