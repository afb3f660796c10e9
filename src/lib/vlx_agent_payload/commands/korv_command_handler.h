// The command handler of an agent session: each addition of a COMMAND object
// in authenticated orders becomes a command record, queued oldest first and
// started one per process_command through the data manager's command
// manager. The handler writes no log lines: a command's parameters may hold
// secrets, and the command manager reports its own refusals.
#pragma once

#include <list>

#include <boost/shared_ptr.hpp>

#include "vlx_agent_payload/commands/command_handler.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class korv_command_handler : public virtual command_handler {
 public:
  explicit korv_command_handler(const boost::shared_ptr<vortel_data_mgr>& data_mgr);
  ~korv_command_handler() override;

  void queue_commands(const google::protobuf::RepeatedPtrField<ObjectUpdatePb>& updates) override;
  bool has_queued_commands() const override;
  bool process_command() override;

  // An addition (UT_ADD) of a COMMAND object with uuid, type and update type.
  bool supported_update(const ObjectUpdatePb& update) const;
  // The record of the update's type with every known attribute entry written
  // by its storage kind; the update's own uuid is not copied.
  boost::shared_ptr<command_priv> create_command_bucket_for_update(const ObjectUpdatePb& update);

  // The record of the update's type (any type) with the entries written.
  static mobj_bucket_ptr bucket_for_update(const ObjectUpdatePb& update);

 private:
  std::list<boost::shared_ptr<command_priv>> queued_commands_;
  bool last_result_ = false;
  boost::shared_ptr<vortel_data_mgr> data_mgr_;
};

}  // namespace vlx
