// Range tree update (insert a mapping, or remove the mappings of a range,
// reporting every replaced piece) and enumeration.
#include <errno.h>

#include "platform/kvlx_log.h"
#include "vlx-lrbtree/lrbtree_internal.h"

namespace {

// Passed to lrb_set_error with a line number, so a tree in error state can be traced to the update
// path that put it there.
const char kUpdateFile[] = "src/kernel/vlx-lrbtree/update";

// The address `k` packets further along the log; reserved marks stay.
uint64_t advance(const lrbtree *tree, uint64_t addr, uint64_t k) {
  // A piece cut out of a run holding a reserved mark keeps that same mark, however far into the
  // run it starts. Callers compare the result with LRBTREE_ADDR_NONE before they store or report
  // it.
  if (k == 0 || addr < LRBTREE_ADDR_RESERVED) return addr;
  const lrbtree_host *h = tree->host;
  // Without a host hook, addresses are plain consecutive numbers.
  if (h == nullptr || h->advance == nullptr) return addr + k;
  return h->advance(h->arg, addr, k);
}

// Splits an address for messages and for the merge test. With a stride of 100,
// LRBTREE_ADDR_RESERVED + 250 gives eb 2 and idx 50. Reserved marks and hosts without a stride
// give eb 0 and the address itself as idx.
void split_addr(const lrbtree *tree, uint64_t addr, uint64_t *eb, uint64_t *idx) {
  uint64_t stride = tree->host != nullptr ? tree->host->stride : 0;
  if (addr < LRBTREE_ADDR_RESERVED || stride == 0) {
    *eb = 0;
    *idx = addr;
    return;
  }
  *eb = (addr - LRBTREE_ADDR_RESERVED) / stride;
  *idx = (addr - LRBTREE_ADDR_RESERVED) % stride;
}

// Whether a conditional removal takes the entry: its first packet's log
// position lies below the limit. Reserved marks have no position and stay.
bool older_than(const lrbtree *tree, uint64_t addr, uint64_t limit) {
  if (addr < LRBTREE_ADDR_RESERVED) return false;
  const lrbtree_host *h = tree->host;
  uint64_t pos = h != nullptr && h->position != nullptr ? h->position(h->arg, addr) : addr;
  // The signed difference keeps the order right when positions wrap: position 2^64 - 2 against
  // limit 3 gives -5, so the entry counts as older.
  return (int64_t)(pos - limit) < 0;
}

int corrupt_chain(lrbtree *tree, uint64_t addr, uint64_t k, int line) {
  kvlx_print("<3>vlxerr %s: packet address %lu cannot be advanced by %lu\n", lrbtree_name(tree),
             (unsigned long)addr, (unsigned long)k);
  return lrb_set_error(tree, -EIO, kUpdateFile, line);
}

// Reports one replaced piece; nonzero stops the update.
int invalidate(lrbtree *tree, lrbtree_cursor *c, uint64_t first, uint64_t addr, uint64_t k, void *ctx,
               int64_t *net) {
  *net -= (int64_t)k;
  // Reserved marks are never handed to the callback, but their length has already been taken off
  // *net, because they count as mapped sectors too.
  if (addr < LRBTREE_ADDR_RESERVED || tree->invalidate == nullptr) return 0;
  uint64_t abs = first + tree->base;
  int rc = tree->invalidate(tree, tree->invalidate_arg, abs, addr, (uint32_t)k, ctx);
  // Only a negative result puts the tree into its error state. A positive one also stops the
  // update, but leaves the tree usable.
  if (rc < 0) {
    uint64_t eb, idx;
    split_addr(tree, addr, &eb, &idx);
    kvlx_print("<3>vlxerr invalidation failed for range %lu-%lu called from gpkt %lu %u,%u\n",
               (unsigned long)abs, (unsigned long)(abs + k), (unsigned long)addr, (unsigned)eb, (unsigned)idx);
    lrb_set_error(tree, rc, kUpdateFile, 118);
    lrbtree_cursor_print(tree, c);
  }
  return rc;
}

// Overwrites slot i in place. It does not tell the parents about a new first key, so a caller that
// changes slot 0 must set LRBTREE_CF_FIRST_CHANGED itself.
void put_leaf(lrbtree *tree, vlx_mblk *leaf, uint32_t i, uint64_t first, uint64_t addr, uint64_t len) {
  lrbtree_record r = {first, addr, (uint16_t)len};
  lrbtree_entry_encode(&tree->leaf_layout, lrb_entry(&tree->leaf_layout, leaf, i), &r);
  vlx_mblk_mark_dirty(leaf);
}

}  // namespace

void lrbtree_cursor_print(lrbtree *tree, lrbtree_cursor *c) {
  kvlx_print("<3>vlxerr ------ Print Path ------ \n");
  // From the root level down to the leaf, which is level 0.
  for (int l = c->depth; l >= 0; --l) {
    vlx_mblk *node = c->lv[l].node;
    if (node == nullptr) {
      kvlx_print("<3>vlxerr %td: NO BLOCK - index=%d ceiling = %d \n", (ptrdiff_t)l, c->lv[l].pos,
                 (int)c->lv[l].ceiling);
      continue;
    }
    const lrbtree_node_layout *lay = lrb_layout(tree, l);
    lrbtree_node_hdr *h = lrbtree_node_header(node);
    // A search can leave the position one past the last entry, so it is checked before the entry
    // is read.
    if (c->lv[l].pos < 0 || c->lv[l].pos >= (int32_t)h->count) {
      kvlx_print("<3>vlxerr %td: invalid index\n", (ptrdiff_t)l);
      continue;
    }
    kvlx_print("<3>vlxerr %td: index=%d of %d (based at %d): ceiling: %lunode: %lu base: %lu entry base: %lu\n",
               (ptrdiff_t)l, c->lv[l].pos, (int)h->count, (int)h->first, (unsigned long)c->lv[l].ceiling,
               (unsigned long)vlx_mblk_number(node), (unsigned long)lrb_first_key(tree, node),
               (unsigned long)lrb_key(lay, lrb_entry(lay, node, (uint32_t)c->lv[l].pos)));
  }
  kvlx_print("<3>vlxerr ------------------------ \n");
}

// Walks the leaves that overlap [s, s + len), reports each old piece through invalidate() and then
// trims, overwrites or deletes its entry. A limit of 0 inserts the new run, LRBTREE_LIMIT_ALL
// removes everything in the range, and any other limit removes just the entries older_than()
// accepts. Returns 0, a negative error or the positive value with which the callback stopped it.
int lrbtree_update(lrbtree *tree, uint64_t s, uint64_t len, uint64_t addr, uint64_t limit, int64_t *counter,
                   void *ctx) {
  if (tree->error != 0) return tree->error;
  if (len == 0) return 0;
  const bool ins = limit == 0;
  // An inserted run must fit one leaf entry. Removals have no such bound and may span many leaves.
  if (ins && (len > LRBTREE_MAX_RUN || addr > LRBTREE_ADDR_MAX)) return -EINVAL;
  // Shifting by 64 would be undefined, so a 64-bit tree uses the largest value instead.
  const uint64_t keys = tree->bits >= 64 ? ~0ull : 1ull << tree->bits;
  // Comparing with keys - s avoids overflow in s + len. With 32 bits and s = 2^32 - 8, a length of
  // 8 passes and 9 is refused.
  if (s >= keys || len > keys - s) return -EINVAL;
  if (tree->depth < 1 || tree->root == nullptr) return -ENOENT;
  const uint64_t e = s + len;
  const lrbtree_node_layout *ll = &tree->leaf_layout;

  lrbtree_cursor c = {};
  int rc = lrbtree_cursor_descend(tree, &c, s);
  if (rc != 0) return rc;
  int64_t net = 0;
  int result = 0;
  // True while the new run still has to be written; a removal never sets it.
  bool pending = ins;
  vlx_mblk *leaf = c.lv[0].node;
  // The first entry that ends after s, or the entry count if there is none. Entries before it
  // cannot overlap the range.
  uint32_t i = lrbtree_search_leaf(tree, leaf, s);

  for (;;) {
    bool stop = false;
    while (i < lrbtree_node_count(leaf)) {
      lrbtree_record ent;
      lrbtree_entry_decode(ll, lrb_entry(ll, leaf, i), &ent);
      uint64_t end = ent.first + ent.len;
      if (ent.first >= e) {
        stop = true;
        break;
      }
      // A conditional removal steps over newer entries and reserved marks, leaving them whole.
      if (!ins && limit != LRBTREE_LIMIT_ALL && !older_than(tree, ent.addr, limit)) {
        ++i;
        continue;
      }
      // Clip the entry to the range. For an old run [10,20) at address A and a range [14,16), the
      // piece is [14,16) and its address is A advanced by 4.
      uint64_t ps = ent.first > s ? ent.first : s;
      uint64_t pe = end < e ? end : e;
      uint64_t paddr = advance(tree, ent.addr, ps - ent.first);
      if (paddr == LRBTREE_ADDR_NONE) {
        result = corrupt_chain(tree, ent.addr, ps - ent.first, __LINE__);
        goto out;
      }
      // Called before this entry is edited, so a nonzero result leaves the entry as it was.
      rc = invalidate(tree, &c, ps, paddr, pe - ps, ctx, &net);
      if (rc != 0) {
        result = rc;
        goto out;
      }
      if (ent.first < s && end > e) {
        // The old run reaches out on both sides: head in place, tail after it.
        uint64_t taddr = advance(tree, ent.addr, e - ent.first);
        if (taddr == LRBTREE_ADDR_NONE) {
          result = corrupt_chain(tree, ent.addr, e - ent.first, __LINE__);
          goto out;
        }
        // With [10,20) and range [14,16), the head becomes [10,14) and the tail [16,20), its
        // address advanced by 6. The tail address was computed first, because the old length is
        // lost here.
        put_leaf(tree, leaf, i, ent.first, ent.addr, s - ent.first);
        lrbtree_record recs[2] = {{s, addr, (uint16_t)len}, {e, taddr, (uint16_t)(end - e)}};
        // A removal inserts just the tail, an insertion the new run and the tail.
        uint32_t n = pending ? 2 : 1;
        rc = lrbtree_insert_entries(tree, &c, 0, i + 1, n, pending ? recs : recs + 1);
        if (rc != 0) {
          result = tree->error != 0 ? tree->error : rc;
          goto out;
        }
        if (pending) net += (int64_t)len;
        // An entry that covers the whole range is the only one overlapping it, and its first key
        // is unchanged, so nothing else is left to do.
        goto out;
      }
      // Only the head survives. Its key stays the same, and stepping past it makes i the slot
      // where the new run belongs.
      if (ent.first < s) {
        put_leaf(tree, leaf, i, ent.first, ent.addr, s - ent.first);
        ++i;
        continue;
      }
      if (end > e) {
        uint64_t taddr = advance(tree, ent.addr, e - ent.first);
        if (taddr == LRBTREE_ADDR_NONE) {
          result = corrupt_chain(tree, ent.addr, e - ent.first, __LINE__);
          goto out;
        }
        // Only the tail survives, now starting at e. i stays on it, so a pending run is inserted
        // in front of it.
        put_leaf(tree, leaf, i, e, taddr, end - e);
        if (i == 0) c.flags |= LRBTREE_CF_FIRST_CHANGED;
        stop = true;
        break;
      }
      // Wholly inside the range.
      if (i == 0) c.flags |= LRBTREE_CF_FIRST_CHANGED;
      // The first entry wholly covered gives its slot to the new run, which saves a delete and an
      // insert. Later ones are deleted.
      if (pending) {
        put_leaf(tree, leaf, i, s, addr, len);
        pending = false;
        net += (int64_t)len;
        c.flags |= LRBTREE_CF_WRITTEN;
        ++i;
      } else {
        // The next entry slides into slot i, so i must not move.
        lrbtree_node_delete(ll, leaf, i, 1);
        vlx_mblk_mark_dirty(leaf);
        c.flags |= LRBTREE_CF_REMOVED;
      }
    }
    if (stop) break;
    uint64_t ceiling = c.lv[0].ceiling;
    // The ceiling bounds this leaf's keys: 0 means there is no leaf to the right, and a value of e
    // or more means the next leaf starts beyond the range.
    if (ceiling == 0 || ceiling >= e) break;
    rc = lrbtree_cursor_advance(tree, &c);
    if (rc != 0) {
      result = tree->error != 0 ? tree->error : rc;
      goto out;
    }
    leaf = c.lv[0].node;
    // Everything in a following leaf lies after s, so no search is needed.
    i = 0;
  }

  // No old entry gave up its slot, so the run goes in at i, after any trimmed head and before any
  // trimmed tail. A changed first key is passed up before the insertion works on the same path.
  if (pending) {
    if ((c.flags & LRBTREE_CF_FIRST_CHANGED) != 0) lrbtree_propagate_key(tree, &c, 0);
    lrbtree_record nw = {s, addr, (uint16_t)len};
    rc = lrbtree_insert_entries(tree, &c, 0, i, 1, &nw);
    if (rc != 0) {
      result = tree->error != 0 ? tree->error : rc;
      goto out;
    }
    net += (int64_t)len;
    goto out;
  }
  if ((c.flags & LRBTREE_CF_FIRST_CHANGED) != 0) lrbtree_propagate_key(tree, &c, 0);
  // A removal checks the fill of the last leaf visited even if no entry was deleted there.
  if (!ins && lrbtree_node_count(leaf) < ll->min_fill) c.flags |= LRBTREE_CF_UNDERFLOW;
  if ((c.flags & (LRBTREE_CF_REMOVED | LRBTREE_CF_UNDERFLOW)) != 0) lrb_underflow(tree, &c, 0);

out:
  lrbtree_cursor_release(tree, &c);
  // net may be negative; the unsigned addition then subtracts through wraparound. Replacing 3
  // mapped sectors with a run of 8 adds 5.
  if (tree->stats != nullptr) tree->stats->mapped_sectors += (uint64_t)net;
  if (counter != nullptr) *counter += net;
  return result;
}

int lrbtree_add(lrbtree *tree, uint64_t first, uint64_t len, uint64_t addr, int64_t *counter, void *ctx) {
  // Reports -EINVAL for a tree in error state, where lrbtree_update would return the stored error.
  if (tree->error != 0) return -EINVAL;
  return lrbtree_update(tree, first, len, addr, 0, counter, ctx);
}

// ---------------------------------------------------------------------------
// Enumeration.

namespace {

struct enum_state {
  lrbtree *tree;
  const lrbtree_enum_ops *ops;
  void *arg;
  bool merge;
  // The run being collected when merging.
  bool have;
  // addr is the address of the run's first packet and last that of its final one, which
  // continues() compares with the next piece.
  uint64_t first, len, addr, last;
};

// Whether two packets are neighbours within one eb. With a stride of 100, idx 41 and 42 join, but
// idx 99 and idx 0 of the next eb do not. Gaps between sectors are not checked here: the
// enumeration flushes the run before each gap.
bool continues(const lrbtree *tree, uint64_t last, uint64_t next) {
  if (last < LRBTREE_ADDR_RESERVED || next < LRBTREE_ADDR_RESERVED) return false;
  uint64_t e1, i1, e2, i2;
  split_addr(tree, last, &e1, &i1);
  split_addr(tree, next, &e2, &i2);
  return e1 == e2 && i2 == i1 + 1;
}

void print_leaf(lrbtree *tree, vlx_mblk *leaf) {
  const lrbtree_node_layout *ll = &tree->leaf_layout;
  kvlx_print("<6>vlxinf \n");
  for (uint32_t j = 0; j < lrbtree_node_count(leaf); ++j) {
    lrbtree_record r;
    lrbtree_entry_decode(ll, lrb_entry(ll, leaf, j), &r);
    kvlx_print("<6>vlxinf  LFE %3u: %15lu, %5u, %10lu\n", j, (unsigned long)r.first, (unsigned)r.len,
               (unsigned long)r.addr);
  }
}

int cancelled(enum_state *st, int rc, vlx_mblk *leaf) {
  // Only -EIO dumps the leaf's entries to the log.
  if (rc == -EIO) print_leaf(st->tree, leaf);
  return rc;
}

// Reports the collected run.
int flush(enum_state *st, vlx_mblk *leaf, uint32_t i) {
  if (!st->have) return 0;
  // Cleared before the callback, so a run is reported at most once.
  st->have = false;
  if (st->ops->on_data_range == nullptr) return 0;
  // No record is passed, since a merged run may come from several entries. A positive result
  // therefore has no effect.
  int rc = st->ops->on_data_range(st->first, st->len, st->arg, st->addr, nullptr);
  // -EAGAIN ends the enumeration without a log message.
  if (rc == -EAGAIN) return rc;
  if (rc < 0) {
    kvlx_print("<3>vlxerr %s: enumeration cancelled by on_data_range: %d -- node %lu entry %d base %lu len %lu\n",
               lrbtree_name(st->tree), rc, (unsigned long)vlx_mblk_number(leaf), (int)i, (unsigned long)st->first,
               (unsigned long)st->len);
    return cancelled(st, rc, leaf);
  }
  return 0;
}

int empty_range(enum_state *st, uint64_t first, uint64_t len, vlx_mblk *leaf, uint32_t i, bool at_end) {
  if (len == 0 || st->ops->on_empty_range == nullptr) return 0;
  int rc = st->ops->on_empty_range(first, len, st->arg);
  if (rc == -EAGAIN) return rc;
  if (rc < 0) {
    if (at_end)
      kvlx_print("<3>vlxerr %s: enumeration cancelled by on_empty_range: %d -- node %lu entry %d\n",
                 lrbtree_name(st->tree), rc, (unsigned long)vlx_mblk_number(leaf), (int)i);
    else
      kvlx_print("<3>vlxerr %s: enumeration cancelled by on_empty_range: %d -- node %lu entry %d base %lu len %u\n",
                 lrbtree_name(st->tree), rc, (unsigned long)vlx_mblk_number(leaf), (int)i, (unsigned long)first,
                 (unsigned)len);
    return cancelled(st, rc, leaf);
  }
  return 0;
}

}  // namespace

// Reports [s, s + len) in ascending order as data runs and gaps. cur marks how far the range has
// been reported or collected, and each piece is clipped to start there. With LRBTREE_ENUM_MERGE,
// data is held back in enum_state until a piece does not continue it.
int lrbtree_enumerate(lrbtree *tree, uint64_t s, uint64_t len, const lrbtree_enum_ops *ops, void *arg,
                      uint32_t flags) {
  if (tree->error != 0) return -EINVAL;
  if (len == 0) return 0;
  const uint64_t e = s + len;
  const lrbtree_node_layout *ll = &tree->leaf_layout;
  lrbtree_cursor c = {};
  int rc = tree->depth >= 1 && tree->root != nullptr ? lrbtree_cursor_descend(tree, &c, s) : -ENOENT;
  // Nothing is mapped, so the whole range is one gap and the callback's result is returned
  // unchanged.
  if (rc == -ENOENT) {
    if (ops->on_empty_range == nullptr) return -ENOENT;
    return ops->on_empty_range(s, len, arg);
  }
  if (rc != 0) return rc;

  enum_state st = {tree, ops, arg, (flags & LRBTREE_ENUM_MERGE) != 0, false, 0, 0, 0, 0};
  vlx_mblk *leaf = c.lv[0].node;
  if (ops->on_leaf != nullptr) ops->on_leaf(s, len, arg, tree, leaf);
  uint32_t i = lrbtree_search_leaf(tree, leaf, s);
  uint64_t cur = s;
  for (;;) {
    bool done = false;
    while (i < lrbtree_node_count(leaf)) {
      uint8_t *p = lrb_entry(ll, leaf, i);
      lrbtree_record ent;
      lrbtree_entry_decode(ll, p, &ent);
      if (ent.first >= e) {
        done = true;
        break;
      }
      if (ent.first > cur) {
        // The collected run lies before the gap and must be reported first to keep the order.
        rc = flush(&st, leaf, i);
        if (rc == 0) rc = empty_range(&st, cur, ent.first - cur, leaf, i, false);
        if (rc != 0) goto out;
        cur = ent.first;
      }
      uint64_t end = ent.first + ent.len;
      uint64_t pe = end < e ? end : e;
      // For an entry [10,20) and a range [13,18), cur is 13 and pe 18, so k is 5 and the address
      // is advanced by 3.
      uint64_t k = pe - cur;
      uint64_t paddr = advance(tree, ent.addr, cur - ent.first);
      if (paddr == LRBTREE_ADDR_NONE) {
        rc = -EIO;
        goto out;
      }
      if (st.merge) {
        uint64_t last = advance(tree, paddr, k - 1);
        if (last == LRBTREE_ADDR_NONE) {
          rc = -EIO;
          goto out;
        }
        if (st.have && continues(tree, st.last, paddr)) {
          st.len += k;
          st.last = last;
        } else {
          rc = flush(&st, leaf, i);
          if (rc != 0) goto out;
          st.have = true;
          st.first = cur;
          st.len = k;
          st.addr = paddr;
          st.last = last;
        }
      } else if (ops->on_data_range != nullptr) {
        // The callback gets the clipped piece as arguments but a copy of the whole entry as the
        // record. A positive result writes that copy back into the leaf.
        lrbtree_record rec = ent;
        rc = ops->on_data_range(cur, k, arg, paddr, &rec);
        if (rc > 0) {
          lrbtree_entry_encode(ll, p, &rec);
          rc = 0;
        } else if (rc == -EAGAIN) {
          goto out;
        } else if (rc < 0) {
          kvlx_print("<3>vlxerr %s: enumeration cancelled by on_data_range: %d -- node %lu entry %d base %lu len %u\n",
                     lrbtree_name(tree), rc, (unsigned long)vlx_mblk_number(leaf), (int)i, (unsigned long)cur,
                     (unsigned)k);
          rc = cancelled(&st, rc, leaf);
          goto out;
        }
      }
      cur = pe;
      if (cur >= e) {
        done = true;
        break;
      }
      ++i;
    }
    if (done) break;
    // No further leaf: report the held run, then the rest of the range as a gap.
    if (c.lv[0].ceiling == 0 || lrbtree_cursor_next(tree, &c, 0) != 0) {
      rc = flush(&st, leaf, i);
      if (rc == 0) rc = empty_range(&st, cur, e - cur, leaf, i, true);
      goto out;
    }
    leaf = c.lv[0].node;
    if (ops->on_leaf != nullptr) ops->on_leaf(cur, e - cur, arg, tree, leaf);
    i = 0;
  }
  // The range is used up or the next entry starts beyond it. A held run still has to go out,
  // followed by the gap up to e, if there is one.
  rc = flush(&st, leaf, i);
  if (rc == 0 && cur < e) rc = empty_range(&st, cur, e - cur, leaf, i, false);

out:
  lrbtree_cursor_release(tree, &c);
  return rc;
}
