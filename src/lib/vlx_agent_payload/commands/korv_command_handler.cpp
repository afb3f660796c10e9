#include "vlx_agent_payload/commands/korv_command_handler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/make_shared.hpp>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/attribute_table.h"
#include "vlx_mgmt/common/managed_object/mobj_registries.h"

namespace vlx {

namespace {

const vlx_logger& logger() {
  static const vlx_logger l = get_logger("korv_command_handler");
  return l;
}

// A double that a float holds (rounded), or not: narrowing one beyond the
// float range is undefined, and an infinite or NaN parameter means nothing.
bool fits_float(double v) {
  return std::isfinite(v) && std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

}  // namespace

korv_command_handler::korv_command_handler(const boost::shared_ptr<vortel_data_mgr>& data_mgr)
    : data_mgr_(data_mgr) {}

korv_command_handler::~korv_command_handler() = default;

bool korv_command_handler::supported_update(const ObjectUpdatePb& update) const {
  return update.has_uuid() && update.has_type() && update.has_update_type() &&
         update.update_type() == UT_ADD && update.type() == MO_TYPE_COMMAND;
}

mobj_bucket_ptr korv_command_handler::bucket_for_update(const ObjectUpdatePb& update) {
  mobj_bucket_ptr record =
      new_bucket(static_cast<managed_object_type::enumeration>(update.type()));
  if (!record) return record;
  for (const AttributeUpdatePb& entry : update.attr_update()) {
    if (!entry.has_attr_id()) continue;
    const attribute_type* attr =
        attribute_table::get_attribute_by_key(static_cast<std::uint16_t>(entry.attr_id()));
    if (!attr) continue;
    const std::uint16_t key = attr->key;
    switch (attr->storage_type) {
      case ATTR_STORAGE_UINT8:
        record->set_uint8_val(key, static_cast<std::uint8_t>(entry.int32_val()));
        break;
      case ATTR_STORAGE_UINT16:
        record->set_uint16_val(key, static_cast<std::uint16_t>(entry.int32_val()));
        break;
      case ATTR_STORAGE_UINT32:
        record->set_uint32_val(key, static_cast<std::uint32_t>(entry.int32_val()));
        break;
      case ATTR_STORAGE_UINT64:
      case ATTR_STORAGE_ENUM:
        record->set_uint64_val(key, static_cast<std::uint64_t>(entry.int64_val()));
        break;
      case ATTR_STORAGE_INT64:
        record->set_int64_val(key, entry.int64_val());
        break;
      case ATTR_STORAGE_STRING:
        record->set_string_val(key, boost::make_shared<const std::string>(entry.string_val()));
        break;
      case ATTR_STORAGE_FLOAT:
        if (fits_float(entry.double_val())) {
          record->set_float_val(key, static_cast<float>(entry.double_val()));
        } else {
          VLX_LOG_DEBUG(logger(), "Command entry " << key
                                                   << " skipped: its value is no finite float");
        }
        break;
      default:
        break;
    }
  }
  return record;
}

boost::shared_ptr<command_priv> korv_command_handler::create_command_bucket_for_update(
    const ObjectUpdatePb& update) {
  return boost::dynamic_pointer_cast<command_priv>(bucket_for_update(update));
}

void korv_command_handler::queue_commands(
    const google::protobuf::RepeatedPtrField<ObjectUpdatePb>& updates) {
  // Built aside and spliced in whole: should a record fail to build, the
  // queue stays as it was.
  std::list<boost::shared_ptr<command_priv>> added;
  std::size_t room = MAX_QUEUED_COMMANDS - std::min(queued_commands_.size(), MAX_QUEUED_COMMANDS);
  std::size_t dropped = 0;
  for (const ObjectUpdatePb& update : updates) {
    if (!supported_update(update)) continue;
    // Orders are read partially: a missing required field is not a parse
    // failure, but an entry without it is no command.
    if (!update.IsInitialized()) {
      VLX_LOG_DEBUG(logger(), "Command update skipped: a required field is missing");
      continue;
    }
    if (room == 0) {
      ++dropped;
      continue;
    }
    boost::shared_ptr<command_priv> record = create_command_bucket_for_update(update);
    // Without the management product's record factory there is no record
    // to start; such an update is skipped like an unsupported one.
    if (!record) continue;
    added.push_back(std::move(record));
    --room;
  }
  queued_commands_.splice(queued_commands_.end(), added);
  if (dropped)
    VLX_LOG_WARN(logger(), "Dropped " << dropped << " commands beyond the " << MAX_QUEUED_COMMANDS
                                      << " a session queues");
}

bool korv_command_handler::has_queued_commands() const { return !queued_commands_.empty(); }

bool korv_command_handler::process_command() {
  last_result_ = false;
  if (queued_commands_.empty()) return false;
  boost::shared_ptr<command_priv> record = std::move(queued_commands_.front());
  queued_commands_.pop_front();
  boost::shared_ptr<command_mgr> mgr = data_mgr_ ? data_mgr_->get_command_mgr() : nullptr;
  last_result_ = mgr && mgr->start_command(record);
  return last_result_;
}

}  // namespace vlx
