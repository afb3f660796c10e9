// The media layer's operations record for the engine (the record's shape is
// the engine's, in engine/kelvane_media_ops.h): the hardware layer's start
// registers it and its stop withdraws it.
#pragma once

#include "engine/kelvane_media_ops.h"

extern const struct kelvane_media_ops kelvane_media_layer_ops;
