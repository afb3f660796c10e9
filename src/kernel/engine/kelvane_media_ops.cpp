// The media operations record the engine calls through.
#include "engine/kelvane_media_ops.h"

namespace {
const kelvane_media_ops *g_media_ops;
const kelvane_media_ops g_no_media = {};
} // namespace

void kelvane_set_media_ops(const kelvane_media_ops *ops) { g_media_ops = ops; }
const kelvane_media_ops *kelvane_media_ops_get(void) { return g_media_ops; }
const kelvane_media_ops *kelvane_media(void) { return g_media_ops != nullptr ? g_media_ops : &g_no_media; }
