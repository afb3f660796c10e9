// Right-edge append: a tree built from sorted runs, one filled leaf after
// another, without the balancing of an insertion.
#include <errno.h>

#include "vlx-lrbtree/lrbtree_internal.h"

namespace {

void put(lrbtree *tree, vlx_mblk *b)
{
    if (b != nullptr)
        vlx_mblk_put(lrb_cache(tree), b);
}

// Appends (key, child) after the cursor's position at `level`, or starts a
// new node of that level with it (and so on upwards). The child's
// reference for its parent entry is the caller's.
int append_entry(lrbtree *tree, lrbtree_cursor *c, int level, uint64_t key, vlx_mblk *child, uint32_t limit)
{
    const lrbtree_node_layout *xl = &tree->index_layout;
    if (limit == 0 || limit > xl->fanout)
        limit = xl->fanout;
    vlx_mblk *node = c->lv[level].node;
    const int32_t pos = c->lv[level].pos;
    const lrbtree_record rec = {key, (uint64_t)(uintptr_t)child, 0};
    if (node != nullptr && (uint32_t)(pos + 1) < limit && lrbtree_node_count(node) < xl->fanout) {
        const uint32_t at = lrbtree_node_count(node);
        lrbtree_entry_encode(xl, lrbtree_node_make_room(xl, node, at, 1), &rec);
        vlx_mblk_mark_dirty(node);
        c->lv[level].pos = (int32_t)at;
        return 0;
    }
    if (level >= LRBTREE_MAX_DEPTH)
        return lrb_set_error(tree, -ENOMEM, "src/kernel/vlx-lrbtree/append", __LINE__);
    vlx_mblk *fresh = lrbtree_alloc_index(tree, level);
    if (fresh == nullptr)
        return -ENOMEM;
    lrbtree_entry_encode(xl, lrbtree_node_make_room(xl, fresh, 0, 1), &rec);
    vlx_mblk_mark_dirty(fresh);
    if (level == c->depth) {
        // The root was full: a new root one level up holds the old root and
        // the new node.
        vlx_mblk *root = lrbtree_alloc_index(tree, level + 1);
        if (root == nullptr) {
            lrb_free_node(tree, fresh, 1);
            return -ENOMEM;
        }
        const lrbtree_record two[2] = {{lrb_first_key(tree, node), (uint64_t)(uintptr_t)node, 0},
                                       {key, (uint64_t)(uintptr_t)fresh, 0}};
        lrbtree_entry_encode(xl, lrbtree_node_make_room(xl, root, 0, 2), &two[0]);
        lrbtree_entry_encode(xl, lrb_entry(xl, root, 1), &two[1]);
        vlx_mblk_mark_dirty(root);
        // The old root's cursor reference becomes its entry's; the new node
        // gets one more for its entry; the new root keeps the allocation's
        // for the cursor.
        vlx_mblk_ref(fresh);
        c->lv[level].node = fresh;
        c->lv[level].pos = 0;
        c->depth = level + 1;
        c->lv[level + 1].node = root;
        c->lv[level + 1].pos = 1;
        c->lv[level + 1].ceiling = 0;
        return 0;
    }
    // The new node takes the cursor's place at this level; the parent gets
    // its entry (with the allocation's reference), the cursor one more.
    vlx_mblk_ref(fresh);
    put(tree, node);
    c->lv[level].node = fresh;
    c->lv[level].pos = 0;
    return append_entry(tree, c, level + 1, key, fresh, limit);
}

} // namespace

int lrbtree_append_leaf(lrbtree *tree, lrbtree_cursor *c, vlx_mblk *leaf, uint32_t limit)
{
    if (tree->error != 0)
        return -EINVAL;
    if (c->depth < 1 || c->lv[1].node == nullptr)
        return -EINVAL;
    const uint64_t key = lrb_first_key(tree, leaf);
    const lrbtree_node_layout *xl = &tree->index_layout;
    if (c->lv[0].node == leaf) {
        // The tree's first leaf: its entry is there, only its key may move.
        uint8_t *p = lrb_entry(xl, c->lv[1].node, (uint32_t)c->lv[1].pos);
        if (lrb_key(xl, p) != key) {
            lrb_set_key(xl, p, key);
            vlx_mblk_mark_dirty(c->lv[1].node);
        }
        return 0;
    }
    // The leaf's entry holds the reference the caller's allocation gave; the
    // cursor takes one of its own and lets go of the previous leaf.
    const int rc = append_entry(tree, c, 1, key, leaf, limit);
    if (rc != 0)
        return rc;
    vlx_mblk_ref(leaf);
    put(tree, c->lv[0].node);
    c->lv[0].node = leaf;
    c->lv[0].pos = -1;
    return 0;
}
