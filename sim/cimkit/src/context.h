// The kit context: the broker and request context of the operation the
// calling thread runs, set by the adapter around each operation it sends
// and handed by create_joinable to the threads it starts.
#pragma once

#include "cimkit/mi.h"
#include "cimkit/types.h"

namespace cimple::detail {

struct kit_context {
  const CMPIBroker* broker = nullptr;
  const CMPIContext* context = nullptr;
};

// The calling thread's context; broker null when it has none.
kit_context& current_context();

// Sets the calling thread's context for one scope.
class context_scope {
 public:
  context_scope(const CMPIBroker* broker, const CMPIContext* context);
  ~context_scope();
  context_scope(const context_scope&) = delete;
  context_scope& operator=(const context_scope&) = delete;

 private:
  kit_context saved_;
};

// The broker of the latest factory call: the clock of Datetime::now for
// threads without a context.
void note_broker(const CMPIBroker* broker);
bool broker_now(sint64& usec, sint32& offset_minutes);

}  // namespace cimple::detail
