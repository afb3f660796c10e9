// Reading and writing a plain field of an SDK record at its byte offset.
#pragma once

#include <stddef.h>
#include <string.h>

namespace vlx {

template <typename T>
T sdk_field(const void* record, size_t offset) {
  T v;
  memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
  return v;
}

template <typename T>
void set_sdk_field(void* record, size_t offset, T value) {
  memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}

// A record cleared to zero with its version word set.
template <typename R>
void reset_sdk_record(R& record) {
  memset(&record, 0, sizeof record);
  record.version = 7;
}

}  // namespace vlx
