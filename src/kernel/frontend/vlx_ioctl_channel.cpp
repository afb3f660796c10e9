// Channel and low-level access requests: channel geometry and state, the
// low-level hold, channel reset, raw requests, registers and PCI
// configuration space, ECC mode, pad mask, register dumps, the current
// erase block and the address conversions of the request engine.
#include "frontend/vlx_dev.h"
#include "frontend/vlx_ioctl.h"

#include "engine/kelvane_addr.h"
#include "engine/kelvane_dump.h"
#include "engine/vlx_channel_client_ops.h"
#include "engine/vlx_channel_state.h"
#include "engine/vlx_chan_fail.h"
#include "engine/vlx_ebmap_rec.h"
#include "engine/vlx_request_build.h"
#include "engine/vlx_submit.h"
#include "engine/vortel_channel.h"
#include "media/kelvane_bank_discover.h"
#include "media/kelvane_chan_config.h"
#include "media/kelvane_csr.h"
#include "media/kelvane_device.h"
#include "media/vlx_ebmap.h"
#include "platform/kvlx_csr.h"
#include "platform/kvlx_lock.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_pci.h"
#include "platform/kvlx_sgl.h"
#include "platform/kvlx_util.h"
#include "platform/kvlx_vmalloc.h"
#include "vortel_ioctl.h"

namespace {

constexpr long kEFAULT = -14, kEINVAL = -22, kENOMEM = -12, kEBUSY = -16, kENOTTY = -25;
constexpr uint32_t kChannelCount = 1;  // one channel per device in this build
constexpr uint32_t kRegEccBitsMinimal = 0x1108;
constexpr long kENXIO = -6;

// The channel's locks and state words exist (a pipeline that never came
// up has none), and its request engine runs.
bool locks_ready(vortel_channel *ch) { return ch->state_ready; }
bool engine_ready(const vlx_ioctl_ctx *c) { return c->ch->state_ready && c->ch->pool.ready && c->ch->backhalf; }

// The client's erase-block event hook called for eb, holding the hook lock
// as control requests call client hooks (a client clears its hooks under
// it before what they read goes): false when the client has none.
bool client_eb_event(vortel_channel *ch, uint16_t eb) {
  if (!locks_ready(ch)) return false;
  vortel_spin_lock_irqsave(&ch->client_hook_lock);
  const vlx_channel_client_ops *ops = KVLX_LOAD_ACQUIRE(&ch->client_ops);
  const bool called = ops != nullptr && ops->eb_event != nullptr;
  if (called) ops->eb_event(ch, eb, 0);
  vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
  return called;
}

// The erase block the log appends to, read under the append lock.
uint16_t append_point(vortel_channel *ch) {
  vortel_spin_lock_irqsave(&ch->app_lock);
  uint16_t eb = ch->ap_eb;
  vortel_spin_unlock_irqrestore(&ch->app_lock);
  return eb;
}

bool channel_bad(vortel_channel *ch) { return KVLX_LOAD(&ch->chan_state.state) == VORTEL_CHANNEL_BAD; }

uint32_t eb_count(vortel_channel *ch) { return ch->geometry.num_erase_blocks & 0xffff; }

// ---- Raw requests -------------------------------------------------------

bool type_takes_data(uint32_t type, uint32_t op) {
  switch (type) {
    case KELVANE_REQ_APPEND: return true;
    case KELVANE_REQ_PAGE_PROGRAM: return op != KELVANE_OP_ZEROS;
    case KELVANE_REQ_READ: return op != KELVANE_OP_CHECK_READ;
    default: return false;
  }
}

// Types the engine addresses by the record's erase block and offset.
bool type_addresses_media(uint32_t type) {
  switch (type) {
    case KELVANE_REQ_ERASE:
    case KELVANE_REQ_READ:
    case KELVANE_REQ_SET_APPEND_POINT:
    case KELVANE_REQ_PAGE_PROGRAM:
    case KELVANE_REQ_MASKED_READ: return true;
    default: return false;
  }
}

// Types that move a length of media: the others take none.
bool type_takes_length(uint32_t type) {
  return type == KELVANE_REQ_APPEND || type == KELVANE_REQ_READ || type == KELVANE_REQ_PAGE_PROGRAM ||
         type == KELVANE_REQ_MASKED_READ;
}

bool type_is_low_level_user(uint32_t type) {
  return type == KELVANE_REQ_ERASE || type == KELVANE_REQ_APPEND || type == KELVANE_REQ_SET_APPEND_POINT;
}

// Everything one raw request holds; released on one path whatever step
// failed.
struct ll_work {
  vortel_user_ll_request *rec = nullptr;
  void *buf = nullptr;
  uint32_t buf_len = 0;
  bool scratch = false;  // buf is the channel's scratch buffer
  kvlx_sgl *sgl = nullptr;
  kelvane_read_result *fmap = nullptr;
  bool user = false;  // counted as a low-level user
  vortel_ioctx *io = nullptr;
  uint64_t reported = 0;  // the position the request reported at completion
};

// Completion: keeps the position the engine reported (a set append point's
// new append point) before the request goes back to its pool.
int ll_completed(kelvane_request *leader, vlx_list_node *) {
  auto *w = static_cast<ll_work *>(leader->cb_arg);
  w->reported = kelvane_chan_addr(leader->reported_offset, leader->reported_eb, leader->reported_gen);
  return 0;
}

void ll_release(vortel_channel *ch, ll_work *w) {
  if (w->io) {
    // Never submitted: hand the request straight back.
    w->io->request->sgl = w->io->sgl;
    vortel_request_free(w->io->request);
  }
  if (w->user) {
    vortel_mutex_lock(&ch->coarse_lock);
    ch->ll_users--;
    vortel_mutex_unlock(&ch->coarse_lock);
  }
  if (w->fmap) kvlx_free(w->fmap, sizeof *w->fmap);
  if (w->scratch) {
    kvlx_sgl_reset(ch->scratch_sgl);
    kvlx_clear_bit(0, &ch->scratch_busy);
  } else {
    if (w->sgl) kvlx_sgl_destroy(w->sgl);
    if (w->buf) kvlx_vfree(w->buf, w->buf_len);
  }
  if (w->rec) kvlx_free(w->rec, sizeof *w->rec);
}

long ll_request(const vlx_ioctl_ctx *c, ll_work *w) {
  vortel_channel *ch = c->ch;
  const char *bus = vortel_channel_bus_name(ch);
  w->rec = static_cast<vortel_user_ll_request *>(kvlx_malloc(sizeof(vortel_user_ll_request)));
  if (!w->rec) return kENOMEM;
  vortel_user_ll_request *rec = w->rec;
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof *rec)) return kEFAULT;
  if (rec->channel >= kChannelCount) {
    kvlx_print("<3>vlxerr %s Channel number %d too high (max %d)\n", bus, int(rec->channel), int(kChannelCount));
    return kEINVAL;
  }
  if (rec->type > 9) {
    kvlx_print("<3>vlxerr %s Invalid request type %d\n", bus, int(rec->type));
    return kEINVAL;
  }
  if (rec->op < 1 || rec->op > 6) {
    kvlx_print("<3>vlxerr %s Invalid request op %d\n", bus, int(rec->op));
    return kEINVAL;
  }
  const uint32_t type = rec->type, op = rec->op;
  if (!engine_ready(c)) return kENXIO;
  if (type_addresses_media(type)) {
    if (rec->erase_block >= eb_count(ch)) return kEINVAL;
    if (uint64_t(rec->page_address) > uint64_t(kelvane_eb_capacity(ch, rec->erase_block))) return kEINVAL;
  }
  const bool data = type_takes_data(type, op);
  // Every length is weighed in 64 bits, before anything is allocated: no
  // request moves more than one erase block, a type that moves no media
  // takes none, and one with a data buffer needs some.
  const uint64_t length = rec->length;
  if (length > uint64_t(ch->geometry.eb_raw_bytes) || (!type_takes_length(type) && length != 0)) return kEINVAL;
  if (data && length == 0) return kEINVAL;

  if (data) {
    if (ch->scratch && length <= uint64_t(ch->scratch_len) && ch->scratch_sgl &&
        !kvlx_test_and_set_bit(0, &ch->scratch_busy)) {
      w->scratch = true;
      w->buf = ch->scratch;
      w->sgl = ch->scratch_sgl;
      kvlx_sgl_reset(w->sgl);
    } else {
      w->buf = kvlx_vmalloc(size_t(length));
      if (!w->buf) return kENOMEM;
      w->buf_len = uint32_t(length);
      if (kvlx_sgl_alloc_nvec(ch->pcidev, ch->node, &w->sgl, uint32_t(length / 4096 + 2)) != 0) {
        w->sgl = nullptr;
        return kENOMEM;
      }
    }
  }
  if (rec->flags & 1) {
    w->fmap = static_cast<kelvane_read_result *>(kvlx_malloc(sizeof(kelvane_read_result)));
    if (!w->fmap) return kENOMEM;
    kvlx_memset(w->fmap, 0, sizeof *w->fmap);
  }
  if (type_is_low_level_user(type)) {
    vortel_mutex_lock(&ch->coarse_lock);
    bool held = ch->ll_held != 0;
    if (!held) ch->ll_users++;
    vortel_mutex_unlock(&ch->coarse_lock);
    if (held) return kEBUSY;
    w->user = true;
  }
  w->io = vortel_request_alloc(ch, VORTEL_ALLOC_WAIT);
  if (!w->io) {
    if (!channel_bad(ch)) kvlx_print("<3>vlxerr %s Could not get request\n", bus);
    return kENOMEM;
  }
  kelvane_request *r = w->io->request;
  if (type == KELVANE_REQ_APPEND) {
    vortel_request_set_append(r, rec->subcode);
    if (op == KELVANE_OP_PACKETS) r->header_kind = 144;
  } else {
    vortel_request_set_priority(r, rec->subcode);
  }
  r->type = int32_t(type);
  if (rec->flags & 2) r->flags |= 0x40000;
  if (rec->flags & 4) r->flags |= 0x100000;
  r->addr_offset = rec->page_address;
  r->addr_eb = rec->erase_block;
  r->addr_gen = rec->address_hi;
  r->size = rec->length;
  r->op = op;
  r->logical_addr = rec->packed_address;
  r->read_result = w->fmap;

  if (data) {
    if (type == KELVANE_REQ_APPEND || type == KELVANE_REQ_PAGE_PROGRAM) {
      if (kvlx_copy_from_user(w->buf, static_cast<uint8_t *>(c->arg) + sizeof *rec, rec->length)) {
        kvlx_print("<3>vlxerr %s: failed to copy in buffer\n", "vortel_do_ll_request");
        return kEFAULT;
      }
    }
    if (op == KELVANE_OP_PACKETS) {
      if (rec->packet_size == 0) rec->packet_size = ch->geometry.word_78;
      if (rec->packet_extra == 0) rec->packet_extra = ch->geometry.word_7c - ch->geometry.word_78;
      const uint32_t stride = rec->packet_size + rec->packet_extra;
      r->packet_format[8] = uint8_t(rec->packet_size);
      r->packet_format[9] = uint8_t(rec->packet_size >> 8);
      r->packet_format[12] = uint8_t(stride);
      r->packet_format[13] = uint8_t(stride >> 8);
      if (rec->packet_size == 0 || rec->length % rec->packet_size != 0) {
        kvlx_print("<3>vlxerr %s Invalid request size: not multiple of packet size\n", bus);
        // The defaults taken are the caller's to see.
        kvlx_copy_to_user(c->arg, rec, sizeof *rec);
        return kEINVAL;
      }
      r->packet_count = rec->length / rec->packet_size;
    } else if (op == KELVANE_OP_RAW_PACKETS) {
      const uint32_t stride = rec->packet_size + rec->packet_extra;
      r->packet_format[8] = uint8_t(rec->packet_size);
      r->packet_format[9] = uint8_t(rec->packet_size >> 8);
      r->packet_format[12] = uint8_t(stride);
      r->packet_format[13] = uint8_t(stride >> 8);
    }
    int rc = kvlx_sgl_map_bytes(w->sgl, w->buf, rec->length);
    if (rc != 0) {
      kvlx_print("<3>vlxerr %s Unable to map memory for request: %d (bytes: %d)\n", bus, rc, int(rec->length));
      return rc;
    }
    r->sgl = w->sgl;
  } else if (type == KELVANE_REQ_READ && op == KELVANE_OP_CHECK_READ) {
    // A check read transfers nothing: its list maps the request's own
    // check area, one alignment unit.
    uint32_t n = ch->geometry.ecc_align_unit ? ch->geometry.ecc_align_unit : 8;
    if (n > KELVANE_INLINE_BYTES) n = KELVANE_INLINE_BYTES;
    int rc = kvlx_sgl_map_bytes(r->sgl, r->inline_payload, n);
    if (rc != 0) {
      kvlx_print("<3>vlxerr %s Unable to map memory for request: %d (bytes: %d)\n", bus, rc, int(n));
      return rc;
    }
  }

  // An override names the pad every bank's read takes from parity instead
  // (the card rebuilds it from the parity pad and the other data pads),
  // with no retry of its own.
  if (rec->override_value != -1) {
    for (int b = 0; b < 8; b++) r->subst_pad[b] = rec->override_value;
    r->flags |= KELVANE_RF_PADS_SUBSTITUTED | KELVANE_RF_NO_READ_RETRY;
  }

  // Submit and wait: the wait frees the request.
  vortel_ioctx *io = w->io;
  w->io = nullptr;
  r->cb_arg = w;
  uint8_t failure[KELVANE_COMPLETION_BYTES];
  int status = vortel_request_submit_wait(io, nullptr, failure, ll_completed);
  const uint64_t addr = w->reported;
  long result = status;

  if (status != 0) {
    kvlx_memcpy(rec->status, failure, sizeof rec->status);
    if (kvlx_copy_to_user(c->arg, failure, sizeof rec->status)) {
      kvlx_print("<3>vlxerr %s: failed to copy out failure mask\n", bus);
      return kEFAULT;
    }
  }
  if (w->fmap) {
    rec->failure_word = uint64_t(w->fmap->max_first) | uint64_t(w->fmap->max_chip) << 32;
    uint64_t n = uint64_t(ch->geometry.planes) * ch->geometry.total_pads * ch->geometry.banks;
    if (n > 480) n = 480;  // each half holds 480
    for (uint64_t i = 0; i < n; i++) {
      rec->failure_map[i] = w->fmap->total[i];
      rec->failure_map[480 + i] = w->fmap->first[i];
    }
    if (vlx_ioctl_copy_out(c->arg, rec, sizeof *rec)) return kEFAULT;
  }
  if (type == KELVANE_REQ_READ && data) {
    if (kvlx_copy_to_user(static_cast<uint8_t *>(c->arg) + sizeof *rec, w->buf, rec->length)) {
      kvlx_print("<3>vlxerr %s: failed to copy out data\n", bus);
      return kEFAULT;
    }
  } else if (type == KELVANE_REQ_SET_APPEND_POINT) {
    rec->page_address = uint32_t(addr);
    rec->erase_block = uint16_t(addr >> 32);
    rec->address_hi = uint16_t(addr >> 48);
    if (vlx_ioctl_copy_out(c->arg, rec, sizeof *rec)) return kEFAULT;
  }
  return result;
}

// ---- Register window ----------------------------------------------------

// Bytes of the register window: the whole BAR of GET_REGISTER_BAR. User
// space names registers by their offset into that BAR (the control block's
// registers at the control block's offset plus theirs), the same offsets a
// mapping of the BAR would use.
uint64_t register_window_bytes(const vlx_ioctl_ctx *c) {
  uint64_t start = 0, len = 0;
  vlx_ioctl_register_bar(c->dev, &start, &len);
  const kelvane_csr_window *w = &c->dev->csr;
  if (!w->control || !w->base) return 0;
  return len;
}

// A register of the window by its BAR offset: control-block registers go
// through the channel's register access (the indirect window where the
// channel has one), anything before the control block is read directly.
uint32_t window_read(const kelvane_csr_window *w, uint32_t offset) {
  const uint64_t before = uint64_t(w->control - w->base);
  if (offset >= before) return kelvane_csr_read(w, uint32_t(offset - before));
  return kvlx_csr_read_direct(w->base + offset);
}

void window_write(const kelvane_csr_window *w, uint32_t offset, uint32_t value) {
  const uint64_t before = uint64_t(w->control - w->base);
  if (offset >= before) {
    kelvane_csr_write(w, uint32_t(offset - before), value);
  } else {
    kvlx_csr_write(value, w->base + offset);
  }
}

bool register_access_ok(const vlx_ioctl_ctx *c, uint32_t offset, uint32_t width) {
  if (offset % width != 0) return false;
  return uint64_t(offset) + width <= register_window_bytes(c);
}

bool pci_access_ok(uint32_t offset, int32_t width) {
  if (width < 0 || width > 2) return false;
  uint32_t bytes = 1u << width;
  return offset % bytes == 0 && uint64_t(offset) + bytes <= 4096;
}

// A configuration-space access record from the caller, checked, and the
// device's PCI function: 0, or the error to answer.
long pci_access_in(const vlx_ioctl_ctx *c, vortel_reg_access_arg *rec, pci_dev **pdev) {
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof *rec)) return kEFAULT;
  if (rec->count != 1 || !pci_access_ok(rec->offset, rec->width)) return kEINVAL;
  *pdev = c->dev->pci;
  if (!*pdev) return kEINVAL;
  return 0;
}

// A register access record from the caller, checked against the register
// window, and the bytes it moves (4 or 8): 0, or the error to answer.
long csr_access_in(const vlx_ioctl_ctx *c, vortel_reg_access_arg *rec, uint32_t *bytes) {
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof *rec)) return kEFAULT;
  if (rec->width != 2 && rec->width != 3) return kEINVAL;
  *bytes = rec->width == 2 ? 4 : 8;
  if (!register_access_ok(c, rec->offset, *bytes)) return kEINVAL;
  return 0;
}

// The channel index a hold, its release or a reset names, read from the
// caller: 0 for a channel of the device, or the error to answer.
long channel_index_in(const vlx_ioctl_ctx *c) {
  uint32_t index = 0;
  if (vlx_ioctl_copy_in(&index, c->arg, sizeof index)) return kEFAULT;
  if (index >= kChannelCount) return kEINVAL;
  return 0;
}

// Takes (hold) or gives back a low-level user's count, under the low-level
// mutex: a hold is refused while a data device holds the channel.
long ll_users_change(const vlx_ioctl_ctx *c, bool hold) {
  long rc = channel_index_in(c);
  if (rc != 0) return rc;
  vortel_channel *ch = c->ch;
  if (!locks_ready(ch)) return kENXIO;
  vortel_mutex_lock(&ch->coarse_lock);
  if (hold) {
    if (ch->ll_held)
      rc = kEBUSY;
    else
      ch->ll_users++;
  } else if (ch->ll_users <= 0) {
    // A count below zero would let an attach through, or block it for ever.
    rc = kEINVAL;
  } else {
    ch->ll_users--;
  }
  vortel_mutex_unlock(&ch->coarse_lock);
  return rc;
}

// Hands eb to the client's erase-block event; without a hook the block is
// marked pending instead, and the answer is false.
bool eb_event_or_pending(vortel_channel *ch, uint16_t eb) {
  if (client_eb_event(ch, eb)) return true;
  kvlx_set_bit(3, &ch->eb_info[eb].flags);
  return false;
}

}  // namespace

bool vlx_ioctl_held_by_data_device(vortel_channel *ch) {
  if (!ch->state_ready) return false;
  vortel_mutex_lock(&ch->coarse_lock);
  bool held = ch->ll_held != 0;
  vortel_mutex_unlock(&ch->coarse_lock);
  return held;
}

long vlx_ioctl_get_channel_info(const vlx_ioctl_ctx *c) {
  auto *rec = static_cast<vortel_channel_info_arg *>(kvlx_malloc(sizeof(vortel_channel_info_arg)));
  if (!rec) return kENOMEM;
  long rc = 0;
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof *rec)) {
    rc = kEFAULT;
  } else if (rec->channel >= kChannelCount) {
    rc = kEINVAL;
  } else {
    vortel_channel *ch = c->ch;
    kvlx_memcpy(rec->geometry, &ch->geometry, sizeof rec->geometry);
    // The reserve tunables the log works with live on the channel, not in
    // the geometry record; the library works out the reserve figures and
    // the warning threshold a status report shows from these four words.
    const struct {
      size_t at;
      uint32_t value;
    } tunables[] = {
        {VORTEL_CHINFO_REDUCED_WRITE, ch->reserve_reduced_hpcnt},
        {VORTEL_CHINFO_RESERVE_WARNING, ch->capacity_warning_threshold},
        {VORTEL_CHINFO_READ_ONLY, ch->reserve_readonly_hpcnt},
        {VORTEL_CHINFO_MFR_RESERVE, ch->reserve_per_eb_hpcnt},
    };
    for (const auto &t : tunables) kvlx_memcpy(reinterpret_cast<uint8_t *>(rec) + t.at, &t.value, 4);
    if ((c->dev->minimal_mode & 1) && c->dev->csr.control) {
      // Without a configured channel the ECC figures come from the card.
      uint32_t a = kelvane_csr_read(&c->dev->csr, kRegEccBitsMinimal);
      uint32_t b = kelvane_csr_read(&c->dev->csr, kRegEccBitsMinimal + 4);
      uint32_t lo = a & 0xffff, hi = b >> 16;
      kvlx_memcpy(reinterpret_cast<uint8_t *>(rec) + VORTEL_CHINFO_ECC_BITS, &lo, 4);
      kvlx_memcpy(reinterpret_cast<uint8_t *>(rec) + VORTEL_CHINFO_ECC_HW_BITS, &hi, 4);
    }
    rc = vlx_ioctl_copy_out(c->arg, rec, sizeof *rec);
  }
  kvlx_free(rec, sizeof *rec);
  return rc;
}

long vlx_ioctl_get_channel_state(const vlx_ioctl_ctx *c) {
  vortel_channel_state_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  if (uint32_t(rec.channel) >= kChannelCount) return kEINVAL;
  vortel_channel *ch = c->ch;
  vortel_nand_device *dev = c->dev;
  rec.state = channel_bad(ch) ? 10 : KVLX_LOAD(&ch->client_state.state);
  rec.progress = -1;
  // The running client's progress as a numerator and denominator.
  uint32_t num = 0, den = 0;
  if (locks_ready(ch)) {
    vortel_spin_lock_irqsave(&ch->client_hook_lock);
    // The client installs and clears its hooks on threads of its own.
    const vlx_channel_client_ops *ops = KVLX_LOAD_ACQUIRE(&ch->client_ops);
    if (ops && ops->progress) rec.progress = ops->progress(ch, &num, &den);
    vortel_spin_unlock_irqrestore(&ch->client_hook_lock);
  }
  rec.counter1 = int32_t(num);
  rec.counter2 = int32_t(den);
  rec.last_result = KVLX_LOAD(&ch->ll_result);
  rec.client_kind = int32_t(KVLX_LOAD_ACQUIRE(&ch->client_kind));
  const bool nomem = KVLX_LOAD(&dev->last_attach_result) == -12;
  uint32_t flags = dev->minimal_mode;
  rec.minimal_mode_reason = ((flags >> 1) & 0x7f) | (flags & 0x3f00) | (nomem ? 0x80u : 0u);
  rec.minimal = uint8_t((flags & 1) || nomem);
  rec.format_interrupted = KVLX_LOAD(&ch->format_unsupported) != 0 ? 1 : 0;
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_ll_request(const vlx_ioctl_ctx *c) {
  ll_work w;
  long rc = ll_request(c, &w);
  ll_release(c->ch, &w);
  KVLX_STORE(&c->ch->ll_result, int32_t(rc));
  return rc;
}

long vlx_ioctl_dump_registers(const vlx_ioctl_ctx *c) {
  int32_t flags = 0;
  if (vlx_ioctl_copy_in(&flags, c->arg, sizeof flags)) return kEFAULT;
  if (flags == 0 || (flags & 1))
    kelvane_dump_registers_locked(c->ch);
  else if (flags & 2)
    kelvane_dump_pcie_counters(c->ch);
  else
    return kEINVAL;
  return 0;
}

long vlx_ioctl_set_ecc_mode(const vlx_ioctl_ctx *c) {
  int32_t mode = 0;
  if (vlx_ioctl_copy_in(&mode, c->arg, sizeof mode)) return kEFAULT;
  c->dev->ecc_mode = mode;
  kelvane_ecc_mode_apply(c->ch);
  return 0;
}

long vlx_ioctl_channel_hold(const vlx_ioctl_ctx *c) { return ll_users_change(c, true); }

long vlx_ioctl_channel_unhold(const vlx_ioctl_ctx *c) { return ll_users_change(c, false); }

long vlx_ioctl_channel_reset(const vlx_ioctl_ctx *c) {
  if (long err = channel_index_in(c)) return err;
  if (!engine_ready(c)) return kENXIO;
  // A restart under a running log fails the appends it has in flight.
  if (vlx_ioctl_held_by_data_device(c->ch)) return kEBUSY;
  return kelvane_channel_restart(c->ch);
}

long vlx_ioctl_pci_config_read(const vlx_ioctl_ctx *c) {
  vortel_reg_access_arg rec;
  pci_dev *pdev = nullptr;
  if (long err = pci_access_in(c, &rec, &pdev)) return err;
  int rc;
  int off = int(rec.offset);
  if (rec.width == 0) {
    uint8_t v = 0;
    rc = kvlx_pci_read_config_byte(pdev, off, &v);
    kvlx_memcpy(&rec.value, &v, sizeof v);
  } else if (rec.width == 1) {
    uint16_t v = 0;
    rc = kvlx_pci_read_config_word(pdev, off, &v);
    kvlx_memcpy(&rec.value, &v, sizeof v);
  } else {
    uint32_t v = 0;
    rc = kvlx_pci_read_config_dword(pdev, off, &v);
    kvlx_memcpy(&rec.value, &v, sizeof v);
  }
  rec.count = rc == 0 ? 1 : 0;
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec) && rc == 0) return kEFAULT;
  return rc;
}

long vlx_ioctl_pci_config_write(const vlx_ioctl_ctx *c) {
  vortel_reg_access_arg rec;
  pci_dev *pdev = nullptr;
  if (long err = pci_access_in(c, &rec, &pdev)) return err;
  int off = int(rec.offset);
  int rc;
  if (rec.width == 0)
    rc = kvlx_pci_write_config_byte(pdev, off, uint8_t(rec.value));
  else if (rec.width == 1)
    rc = kvlx_pci_write_config_word(pdev, off, uint16_t(rec.value));
  else
    rc = kvlx_pci_write_config_dword(pdev, off, uint32_t(rec.value));
  rec.count = rc == 0 ? 1 : 0;
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return kEFAULT;
  return rc;
}

long vlx_ioctl_csr_read(const vlx_ioctl_ctx *c) {
  vortel_reg_access_arg rec;
  uint32_t bytes = 0;
  if (long err = csr_access_in(c, &rec, &bytes)) return err;
  const kelvane_csr_window *w = &c->dev->csr;
  uint64_t v = window_read(w, rec.offset);
  if (bytes == 8) v |= uint64_t(window_read(w, rec.offset + 4)) << 32;
  rec.value = v;
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return kEFAULT;
  return 0;
}

long vlx_ioctl_csr_write(const vlx_ioctl_ctx *c) {
  vortel_reg_access_arg rec;
  uint32_t bytes = 0;
  if (long err = csr_access_in(c, &rec, &bytes)) return err;
  const kelvane_csr_window *w = &c->dev->csr;
  window_write(w, rec.offset, uint32_t(rec.value));
  if (bytes == 8) window_write(w, rec.offset + 4, uint32_t(rec.value >> 32));
  if (vlx_ioctl_copy_out(c->arg, &rec, sizeof rec)) return kEFAULT;
  return 0;
}

long vlx_ioctl_get_pad_mask(const vlx_ioctl_ctx *c) {
  uint8_t mask[60];
  kvlx_memset(mask, 0, sizeof mask);
  kelvane_get_pad_mask(c->ch, mask);
  return vlx_ioctl_copy_out(c->arg, mask, sizeof mask);
}

long vlx_ioctl_set_pad_mask(const vlx_ioctl_ctx *c) {
  uint8_t mask[60];
  if (vlx_ioctl_copy_in(mask, c->arg, sizeof mask)) return kEFAULT;
  kelvane_set_pad_mask(c->ch, mask);
  return vlx_ioctl_copy_out(c->arg, mask, sizeof mask);
}

long vlx_ioctl_set_eb_pending(const vlx_ioctl_ctx *c) {
  uint16_t eb = 0;
  if (vlx_ioctl_copy_in(&eb, c->arg, sizeof eb)) return kEFAULT;
  vortel_channel *ch = c->ch;
  if (eb >= eb_count(ch) || !ch->eb_info) return kEINVAL;
  return eb_event_or_pending(ch, eb) ? 0 : kENOTTY;
}

long vlx_ioctl_kick_current_eb(const vlx_ioctl_ctx *c) {
  vortel_channel *ch = c->ch;
  if (!engine_ready(c)) return kENXIO;
  uint16_t eb = append_point(ch);
  // No append point: nothing to kick.
  if (eb == KELVANE_NO_EB || eb >= eb_count(ch) || !ch->eb_info) return kEINVAL;
  return eb_event_or_pending(ch, eb) ? vlx_ioctl_copy_out(c->arg, &eb, sizeof eb) : kENOTTY;
}

long vlx_ioctl_get_current_eb(const vlx_ioctl_ctx *c) {
  vortel_channel *ch = c->ch;
  if (!engine_ready(c)) return kENXIO;
  uint16_t eb = append_point(ch);
  return vlx_ioctl_copy_out(c->arg, &eb, sizeof eb);
}

long vlx_ioctl_get_eb_info(const vlx_ioctl_ctx *c) {
  vortel_eb_info_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  if (rec.erase_block >= eb_count(ch) || !ch->eb_info) return kEINVAL;
  uint32_t pages = ch->geometry.page_slots & 0xffff;
  if (vlx_ebmap_eb_status(ch, rec.erase_block) == VLX_EBMAP_GOOD &&
      (ch->eb_info[rec.erase_block].flags & KELVANE_EB_REDUCED_PAGES))
    pages -= ch->geometry.mapped_out_pages;
  rec.pages = uint16_t(pages);
  rec.sizes[0] = kelvane_eb_capacity(ch, rec.erase_block);
  rec.sizes[1] = kelvane_eb_raw_capacity(ch, rec.erase_block);
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_get_page_address(const vlx_ioctl_ctx *c) {
  vortel_page_address_arg rec;
  if (vlx_ioctl_copy_in(&rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  const uint16_t eb = rec.erase_block, page = rec.page;
  uint32_t *out = &rec.units_in_page;  // the seven output words from offset 4
  if (eb >= eb_count(ch) || page >= (ch->geometry.page_slots & 0xffff) || !ch->eb_info) {
    for (int i = 0; i < 7; i++) out[i] = 0xffffffffu;
    return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
  }
  const uint32_t units = kelvane_page_unit_count(ch, eb, page);
  const uint32_t stride = ch->format_geometry.packet_stride ? ch->format_geometry.packet_stride : ch->geometry.word_7c;
  out[0] = units;
  out[1] = kelvane_page_unit_offset(ch, eb, page);
  out[2] = stride ? units / stride : 0;
  const uint32_t banks = ch->geometry.banks ? ch->geometry.banks : 1;
  for (uint32_t p = 0; p < 2; p++) {
    const bool present = p < ch->geometry.planes;
    out[3 + p] = present ? kelvane_page_spare_units(ch, eb, page % banks, p) : 0;
    out[5 + p] = present ? kelvane_page_spare_packets(ch, eb, page % banks, p) : 0;
  }
  return vlx_ioctl_copy_out(c->arg, &rec, sizeof rec);
}

long vlx_ioctl_get_packet_address(const vlx_ioctl_ctx *c) {
  uint8_t rec[24];
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  uint32_t units, offset, position = 0xffffffffu, group = 0xffffffffu;
  uint16_t eb;
  kvlx_memcpy(&units, rec, 4);
  kvlx_memcpy(&offset, rec + 8, 4);
  kvlx_memcpy(&eb, rec + 12, 2);
  if (eb < eb_count(ch) && ch->eb_info && offset < kelvane_eb_capacity(ch, eb)) {
    kelvane_page_addr pa;
    kelvane_addr_to_physical_page(ch, kelvane_eb_addr_pack(kelvane_eb_addr{offset, eb}), &pa);
    kelvane_addr_advance_raw(ch, &pa, units);
    uint64_t packed = kelvane_page_addr_pack(pa);
    position = uint32_t(packed);
    group = kelvane_addr_group_index(ch, packed);
  }
  kvlx_memcpy(rec + 16, &position, 4);
  kvlx_memcpy(rec + 20, &group, 4);
  return vlx_ioctl_copy_out(c->arg, rec, sizeof rec);
}

long vlx_ioctl_convert_address(const vlx_ioctl_ctx *c) {
  uint8_t rec[32];
  if (vlx_ioctl_copy_in(rec, c->arg, sizeof rec)) return kEFAULT;
  vortel_channel *ch = c->ch;
  uint32_t word0;
  uint64_t packed, logical, physical;
  kvlx_memcpy(&word0, rec, 4);
  kvlx_memcpy(&packed, rec + 8, 8);
  kvlx_memcpy(&logical, rec + 16, 8);
  kvlx_memcpy(&physical, rec + 24, 8);
  const uint32_t source = rec[0];
  const uint32_t pages = ch->geometry.page_slots & 0xffff;
  // The source must name an erase block (and page) of the channel.
  uint32_t eb, page = 0;
  if (source == 1) {
    eb = uint16_t(packed >> 32);
  } else if (source == 2 || source == 3) {
    uint64_t v = source == 2 ? logical : physical;
    eb = uint16_t(v);
    page = uint16_t(v >> 16);
    uint32_t limit = pages;
    if (source == 3 && pages != 0 && eb < eb_count(ch) && ch->eb_info) {
      // Physical numbering holds the spare pages too: the limit is one past
      // the last logical page's physical number.
      kelvane_page_addr last;
      kelvane_addr_logical_to_physical(ch, kelvane_page_addr_pack(kelvane_page_addr{uint16_t(eb), uint16_t(pages - 1), 0}),
                                       &last);
      limit = uint32_t(last.page) + 1;
    }
    if (page >= limit) return kEINVAL;
  } else {
    return kEINVAL;
  }
  if (eb >= eb_count(ch) || !ch->eb_info) return kEINVAL;
  kelvane_page_addr pa;
  kelvane_eb_addr ea;
  uint32_t page_size = 0;
  if (source == 1) {
    if (word0 & (1u << 17)) logical = kelvane_addr_to_page(ch, packed, &pa);
    if (word0 & (1u << 18)) physical = kelvane_addr_to_physical_page(ch, packed, &pa);
  } else if (source == 2) {
    if (word0 & (1u << 16)) packed = kelvane_addr_unpack(ch, logical, &ea, &page_size);
    if (word0 & (1u << 18)) physical = kelvane_addr_logical_to_physical(ch, logical, &pa);
  } else {
    if (word0 & (1u << 16)) packed = kelvane_addr_unpack_physical(ch, physical, &ea);
    if (word0 & (1u << 17)) logical = kelvane_addr_physical_to_logical(ch, physical, &pa);
  }
  kvlx_memcpy(rec + 8, &packed, 8);
  kvlx_memcpy(rec + 16, &logical, 8);
  kvlx_memcpy(rec + 24, &physical, 8);
  return vlx_ioctl_copy_out(c->arg, rec, sizeof rec);
}
