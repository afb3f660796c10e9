// Calls from a provider back into the CIM server.
#pragma once

#include "cimkit/instance.h"

namespace cimom {

// The instance the model path names, fetched from the server: the model
// holds the class and keys. Null without a kit context or when nothing
// matches; the caller owns the result (unref).
cimple::Instance* get_instance(const char* name_space, const cimple::Instance* model);

}  // namespace cimom
