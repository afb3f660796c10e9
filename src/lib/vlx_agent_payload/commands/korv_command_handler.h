// The command handler of an agent session: each addition of a COMMAND object
// in authenticated orders becomes a command record, queued oldest first and
// started one per process_command through the data manager's command
// manager. A session queues at most MAX_QUEUED_COMMANDS; what orders bring
// beyond that is dropped. The handler's log lines never carry a command's
// key or parameters (they may hold secrets); the command manager reports
// its own refusals.
#pragma once

#include <cstddef>
#include <list>

#include <boost/shared_ptr.hpp>

#include "vlx_agent_payload/commands/command_handler.h"
#include "vlx_mgmt/command/command_mgr.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

class korv_command_handler : public virtual command_handler {
 public:
  static constexpr std::size_t MAX_QUEUED_COMMANDS = 256;

  explicit korv_command_handler(const boost::shared_ptr<vortel_data_mgr>& data_mgr);
  ~korv_command_handler() override;

  // Appends the records of the supported updates, up to the bound, all of
  // them or (should building one throw) none. An update that lacks a
  // required field (full_update, an entry's attr_id) is not queued.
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
