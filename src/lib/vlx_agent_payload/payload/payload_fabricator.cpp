#include "vlx_agent_payload/payload/payload_fabricator.h"

#include <bzlib.h>

#include <cstring>
#include <limits>
#include <new>

#include "vlx_agent_payload/purveyor/create_purveyors.h"
#include "vlx_mgmt/common/generated/mgmt_attributes.h"

namespace vlx {

const std::string payload_fabricator::PAYLOAD_PARAM_HOST_UUID = "HOST_UUID";
const std::string payload_fabricator::PAYLOAD_PARAM_SHUTDOWN = "SHUTDOWN";
const std::string payload_fabricator::PAYLOAD_PARAM_BUGREPORT_PUSH_INTERVAL = "PUSH_INTERVAL";
const std::string payload_fabricator::PAYLOAD_PARAM_LOG_DIR_PATH = "DIR_PATH";
const std::string payload_fabricator::PAYLOAD_PARAM_IS_LOCALHOST = "IS_LOCALHOST";

namespace {
constexpr std::uint64_t k_max_32 = std::numeric_limits<std::uint32_t>::max();
}  // namespace

vlx_logger payload_fabricator::logger() {
  static const vlx_logger l = get_logger("payload_fabricator");
  return l;
}

payload_fabricator::payload_fabricator(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                                       const boost::shared_ptr<purveyor_factory>& factory,
                                       bool drop_identifying_attrs,
                                       const boost::shared_ptr<mobj_type_set_t>& mobj_types)
    : payload_fabricator(
          data_mgr, [&](purveyor_map_t*) { return factory; }, drop_identifying_attrs,
          mobj_types) {}

payload_fabricator::payload_fabricator(const boost::shared_ptr<vortel_data_mgr>& data_mgr,
                                       const factory_maker_t& make_factory,
                                       bool drop_identifying_attrs,
                                       const boost::shared_ptr<mobj_type_set_t>& mobj_types)
    : drop_identifying_attrs_(drop_identifying_attrs), mobj_types_(mobj_types) {
  const boost::shared_ptr<purveyor_factory> factory = make_factory(&purveyors_);
  if (data_mgr && factory) create_purveyors(data_mgr, factory);
  const boost::shared_ptr<const std::string> uuid = vortel_data_mgr::parent_agent_uuid_;
  set_payload_param(PAYLOAD_PARAM_HOST_UUID, uuid ? *uuid : std::string());
  if (data_mgr && data_mgr->is_product_available(sdk_product_type::MZL) && mobj_types_ &&
      mobj_types_->count(managed_object_type::HOST)) {
    auto host = purveyors_.find(managed_object_type::HOST);
    if (host != purveyors_.end() && host->second) {
      host->second->add_identifying_attribute(&object_attributes::host_hostname);
      host->second->add_identifying_attribute(&object_attributes::host_ip_address);
    }
  }
  for (auto& entry : purveyors_)
    if (entry.second) entry.second->init();
}

payload_fabricator::~payload_fabricator() {
  vlx_crypto::free_rsa_key(rsa_public_key_);
  rsa_public_key_ = nullptr;
}

void payload_fabricator::init() {}

bool payload_fabricator::critical_data_changed(const boost::shared_ptr<mobj_type_set_t>& types) {
  if (!types || !mobj_types_) return false;
  mobj_type_set_t both;
  for (auto t : *types)
    if (mobj_types_->count(t)) both.insert(t);
  if (both.empty()) return false;
  for (const auto& entry : purveyors_)
    if (both.count(entry.first) && entry.second && entry.second->critical_data_changed())
      return true;
  return false;
}

bool payload_fabricator::need_to_create_payload(const boost::shared_ptr<AgentAccessKey>&) {
  return false;
}

void payload_fabricator::set_rsa_public_key(const std::string& der) {
  RSA* key = der.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
                 ? nullptr
                 : vlx_crypto::read_rsa_public_key_from_memory(
                       reinterpret_cast<const std::uint8_t*>(der.data()),
                       static_cast<std::int32_t>(der.size()));
  vlx_crypto::free_rsa_key(rsa_public_key_);
  rsa_public_key_ = key;
}

const std::string& payload_fabricator::get_payload_param(const std::string& key) const {
  static const std::string empty;
  auto it = payload_params_.find(key);
  return it == payload_params_.end() ? empty : it->second;
}

void payload_fabricator::set_payload_param(const std::string& key, const std::string& value) {
  payload_params_[key] = value;
}

void payload_fabricator::clear_payload_param(const std::string& key) {
  payload_params_.erase(key);
}

void payload_fabricator::prepare_for_payload_creation() {
  for (auto& entry : purveyors_)
    if (entry.second) entry.second->prepare_for_payload_population();
}

void payload_fabricator::payload_sent_successfully() {
  for (auto& entry : purveyors_)
    if (entry.second) entry.second->payload_sent_successfully();
}

void payload_fabricator::set_shutdown_flag(bool flag) {
  shutdown_flag_ = flag;
  for (auto& entry : purveyors_)
    if (entry.second) entry.second->shutdown();
}

bool payload_fabricator::compress_payload(payload_buffer_t& data, std::uint64_t& size) {
  if (size > k_max_32) {
    VLX_LOG_ERROR(logger(), "Failed to compress payload: the payload of "
                                << size << " bytes is too large to compress");
    return false;
  }
  const double wanted = static_cast<double>(size) * 1.01 + 600.0;
  if (wanted > static_cast<double>(k_max_32)) {
    VLX_LOG_ERROR(logger(), "Failed to compress payload: the payload of "
                                << size << " bytes is too large to compress");
    return false;
  }
  auto capacity = static_cast<unsigned int>(wanted);
  payload_buffer_t out(new (std::nothrow) std::uint8_t[capacity]);
  int rc = BZ_MEM_ERROR;
  if (out) {
    rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.get()), &capacity,
                                  reinterpret_cast<char*>(data.get()),
                                  static_cast<unsigned int>(size), 7, 0, 0);
  }
  if (rc == BZ_OK) {
    data = std::move(out);
    size = capacity;
    return true;
  }
  switch (rc) {
    case BZ_CONFIG_ERROR:
      VLX_LOG_ERROR(logger(), "Failed to compress payload: The library was mis-compiled.");
      break;
    case BZ_PARAM_ERROR:
      VLX_LOG_ERROR(logger(), "Failed to compress payload: Parameters to compress function were "
                              "not properly set up.");
      break;
    case BZ_MEM_ERROR:
      VLX_LOG_ERROR(logger(),
                    "Failed to compress payload: Insufficient memory available to compress data.");
      break;
    case BZ_OUTBUFF_FULL:
      VLX_LOG_ERROR(logger(), "Failed to compress payload: Size of comressed data exceeds size "
                              "of input buffer.");
      break;
    default:
      VLX_LOG_ERROR(logger(), "Failed to compress payload: Unexpected return code (" << rc << ")");
      break;
  }
  return false;
}

bool payload_fabricator::encrypt_payload(payload_buffer_t& data, std::uint64_t& size,
                                         std::string* encrypted_key, std::string* encrypted_iv) {
  if (!rsa_public_key_) {
    VLX_LOG_ERROR(logger(), "Could not encrypt payload, failed to parse public key.");
    return false;
  }
  // The cipher's padding adds up to one block.
  if (size > k_max_32 - vlx_crypto::IV_SIZE) {
    VLX_LOG_ERROR(logger(), "Could not encrypt payload, the payload of "
                                << size << " bytes is too large to encrypt.");
    return false;
  }
  payload_buffer_t out;
  std::uint32_t out_length = 0;
  std::string key_text;
  std::string iv_text;
  if (!vlx_crypto::encrypt_rsa_and_random_symmetric(
          data.get(), static_cast<std::uint32_t>(size), &key_text, &iv_text, out, out_length,
          vlx_crypto::PUBLIC_KEY, rsa_public_key_)) {
    VLX_LOG_ERROR(logger(), "Could not encrypt payload.");
    return false;
  }
  data = std::move(out);
  size = out_length;
  if (encrypted_key) *encrypted_key = std::move(key_text);
  if (encrypted_iv) *encrypted_iv = std::move(iv_text);
  return true;
}

}  // namespace vlx
