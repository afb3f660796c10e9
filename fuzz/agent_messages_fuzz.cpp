// The agent messages' parsers (the protobuf runtime over the generated
// classes of the agent schemas): the orders and their envelope as the agent
// method receives them, the payload and its envelope, the on-demand data and
// requests, one object update and the simulator's stored values. The first
// byte chooses the message, the rest is its wire form. An accepted input is
// written, read again and written again: the two writings must be the same
// bytes, of the size the message computed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "agent_conduit/AgentOrders.pb.h"
#include "common/AgentPayload.pb.h"
#include "common/ObjectUpdate.pb.h"
#include "common/OnDemandData.pb.h"
#include "fuzz_support.h"

namespace {

const google::protobuf::Message* const prototypes[] = {
    &vlx::AgentOrdersEnvelope::default_instance(), &vlx::AgentOrders::default_instance(),
    &vlx::AgentPayloadEnvelope::default_instance(), &vlx::AgentPayload::default_instance(),
    &vlx::OnDemandData::default_instance(),         &vlx::OnDemandDataRequests::default_instance(),
    &vlx::ObjectUpdatePb::default_instance(),      &vlx::SimulatorPersistentData::default_instance(),
};
constexpr size_t prototype_count = sizeof prototypes / sizeof prototypes[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The runtime's complaints about refused input (missing required fields)
  // are of no interest here.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const google::protobuf::Message& prototype = *prototypes[data[0] % prototype_count];
  std::unique_ptr<google::protobuf::Message> message(prototype.New());
  if (!message->ParseFromArray(data + 1, int(size - 1))) return 0;

  std::string first;
  VLX_FUZZ_CHECK(message->SerializeToString(&first));
  VLX_FUZZ_CHECK(first.size() == message->ByteSizeLong());
  std::unique_ptr<google::protobuf::Message> again(prototype.New());
  VLX_FUZZ_CHECK(again->ParseFromString(first));
  std::string second;
  VLX_FUZZ_CHECK(again->SerializeToString(&second));
  VLX_FUZZ_CHECK(first == second);
  return 0;
}
