#include "vlx_mgmt_mzl/rest/rest_strategy.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "vlx_http/http_client.h"
#include "vlx_http/http_constants.h"
#include "vlx_mgmt/common/time_helpers.h"
#include "vlx_mgmt/common/value_helpers.h"
#include "vlx_mgmt_mzl/rest/rest_field_check.h"
#include "vlx_mgmt_mzl/rest/rest_json.h"

namespace vlx {

namespace hc = http_constants;

namespace {

constexpr vlx_error_code_t k_invalid_handle = vlx_make_error_code(1, 0);
constexpr vlx_error_code_t k_permission_denied = vlx_make_error_code(3, 0);
constexpr vlx_error_code_t k_internal = vlx_make_error_code(11, 0);
constexpr vlx_error_code_t k_missing = vlx_make_error_code(12, 0);
constexpr vlx_error_code_t k_not_found = vlx_make_error_code(85, 0);
constexpr vlx_error_code_t k_no_connection = vlx_make_error_code(90013, 0);

// One path segment from any text: percent-encoded by the client, or the text
// unchanged when it cannot be encoded.
std::string escape_segment(const std::shared_ptr<http_client>& client, const std::string& text) {
  if (!client) {
    return text;
  }
  try {
    return client->escape_object(text);
  } catch (...) {
    return text;
  }
}

// The uuid texts of a list reply, in order; elements that are no text are
// passed over. False when the reply is no array.
bool uuid_texts(const std::shared_ptr<Json::Value>& reply, std::list<std::string>& out) {
  if (!reply || !reply->isArray()) {
    return false;
  }
  for (Json::ArrayIndex i = 0; i < reply->size(); ++i) {
    const Json::Value& element = (*reply)[i];
    if (element.isString()) {
      out.push_back(element.asString());
    }
  }
  return true;
}

// "retval" as the library would convert it to a signed 64-bit integer, for
// the values it converts without throwing.
bool retval_as_int64(const Json::Value& v, std::int64_t& out) {
  switch (v.type()) {
    case Json::nullValue:
      out = 0;
      return true;
    case Json::intValue:
      out = v.asLargestInt();
      return true;
    case Json::uintValue:
      if (v.asLargestUInt() > static_cast<Json::LargestUInt>(std::numeric_limits<std::int64_t>::max())) {
        return false;
      }
      out = static_cast<std::int64_t>(v.asLargestUInt());
      return true;
    case Json::realValue: {
      const double x = v.asDouble();
      if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
        return false;
      }
      out = static_cast<std::int64_t>(x);
      return true;
    }
    case Json::booleanValue:
      out = v.asBool() ? 1 : 0;
      return true;
    default:
      return false;
  }
}

}  // namespace

void rest_zero_error(vlx_error* error) {
  if (error != nullptr) {
    *error = vlx_error{};
  }
}

vlx_error_code_t rest_handle_open(void* handle, vlx_error* err) {
  rest_zero_error(err);
  if (handle == nullptr) {
    return set_error(k_invalid_handle, err);
  }
  ++static_cast<rest_handle*>(handle)->open_count;
  return 0;
}

vlx_error_code_t rest_handle_close(void* handle, vlx_error* err) {
  rest_zero_error(err);
  if (handle == nullptr) {
    return set_error(k_invalid_handle, err);
  }
  rest_handle* h = static_cast<rest_handle*>(handle);
  if (h->open_count > 0) {
    --h->open_count;
  }
  return 0;
}

uint8_t rest_handle_is_open(void* handle, vlx_error* err) {
  rest_zero_error(err);
  if (handle == nullptr) {
    set_error(k_invalid_handle, err);
    return 0;
  }
  return static_cast<rest_handle*>(handle)->open_count != 0 ? 1 : 0;
}

// ------------------------------------------------------------ error mapping

error_mapping_strategy::~error_mapping_strategy() = default;

vlx_error_code_t error_mapping_strategy::get_result_from_json(
    const std::shared_ptr<Json::Value>& reply, vlx_error* error) {
  if (!reply || !reply->isObject() || !reply->isMember("retval")) {
    return 0;
  }
  std::int64_t code = 0;
  if (!retval_as_int64((*reply)["retval"], code)) {
    return rest_field_check::set_not_convertible("retval", reply.get(), error);
  }
  const vlx_error_code_t mapped = map_error_code(code);
  if (mapped != k_internal) {
    return set_error(mapped, error);
  }
  const std::string text = "Error code " + std::to_string(static_cast<std::uint64_t>(code)) + ".";
  return set_errorf(k_internal, error, text.c_str());
}

vlx_error_code_t error_mapping_strategy_noop::map_error_code(std::int64_t code) {
  return static_cast<vlx_error_code_t>(code);
}

// ------------------------------------------------------------ construction

rest_strategy::rest_strategy()
    : error_mapping(std::make_shared<error_mapping_strategy_noop>()),
      rest_logger_(get_logger("rest_strategy")) {}

rest_strategy::~rest_strategy() = default;

std::string rest_strategy::get_logger_name() const { return "rest_strategy"; }

// ------------------------------------------------------------ one exchange

vlx_error_code_t rest_strategy::http_request(const client_ptr& client, const std::string& url,
                                             json_ptr body, json_ptr& reply,
                                             const std::string& method, vlx_error* error) {
  std::string text;
  if (body) {
    text = rest_json::write_compact(*body);
  }
  if (!client) {
    return set_error(k_no_connection, error);
  }
  shared_byte_array out;
  std::uint64_t out_length = 0;
  std::uint32_t status = 0;
  CURLcode rc;
  try {
    rc = client->send_request(url, reinterpret_cast<const std::uint8_t*>(text.data()),
                              text.size(), out, out_length, method, false, status);
  } catch (...) {
    rc = CURLE_FAILED_INIT;
  }
  if (rc != CURLE_OK) {
    return set_error(k_no_connection, error);
  }
  if (status == static_cast<std::uint32_t>(hc::RESPONSE_CODE_FORBIDDEN) ||
      status == static_cast<std::uint32_t>(hc::RESPONSE_CODE_UNAUTHORIZED)) {
    return set_error(k_permission_denied, error);
  }
  if (status == static_cast<std::uint32_t>(hc::RESPONSE_CODE_NOT_FOUND)) {
    return set_error(k_not_found, error);
  }
  if (status == static_cast<std::uint32_t>(hc::RESPONSE_CODE_NOT_MODIFIED)) {
    return set_error(0, error);
  }
  const bool success = status == static_cast<std::uint32_t>(hc::RESPONSE_CODE_OK) ||
                       status == static_cast<std::uint32_t>(hc::RESPONSE_CODE_CREATED);
  if (!success || out_length == 0 || !out) {
    return set_error(k_internal, error);
  }
  reply = std::make_shared<Json::Value>();
  const char* begin = reinterpret_cast<const char*>(out.get());
  if (!rest_json::parse(begin, begin + out_length, *reply)) {
    return set_error(k_internal, error);
  }
  return error_mapping->get_result_from_json(reply, error);
}

vlx_error_code_t rest_strategy::http_get_json(const client_ptr& client, const std::string& url,
                                              json_ptr& reply, vlx_error* error) {
  return http_request(client, url, nullptr, reply, hc::REQUEST_METHOD_GET, error);
}

vlx_error_code_t rest_strategy::http_put_json(const client_ptr& client, const std::string& url,
                                              json_ptr body, json_ptr& reply, vlx_error* error) {
  return http_request(client, url, std::move(body), reply, hc::REQUEST_METHOD_PUT, error);
}

vlx_error_code_t rest_strategy::http_post_json(const client_ptr& client, const std::string& url,
                                               json_ptr body, json_ptr& reply, vlx_error* error) {
  return http_request(client, url, std::move(body), reply, hc::REQUEST_METHOD_POST, error);
}

vlx_error_code_t rest_strategy::http_delete(const client_ptr& client, const std::string& url,
                                            vlx_error* error) {
  json_ptr reply;
  return http_request(client, url, nullptr, reply, hc::REQUEST_METHOD_DELETE, error);
}

bool rest_strategy::json_has_field(const json_ptr& value, const char* name) {
  return value && name != nullptr && value->isObject() && value->isMember(name) &&
         !(*value)[name].isNull();
}

std::string rest_strategy::json_get_field_as_string(const json_ptr& value, const char* name) {
  if (!json_has_field(value, name)) {
    return {};
  }
  const Json::Value& member = (*value)[name];
  if (!rest_field_check::is_convertible(member, Json::stringValue)) {
    return {};
  }
  try {
    return member.asString();
  } catch (...) {
    return {};
  }
}

// ------------------------------------------------------------ handles and URLs

void rest_strategy::create_rest_handle(const client_ptr& client, rest_handle** out,
                                       const std::string& uuid,
                                       const std::string& collection_path,
                                       bool delete_on_destroy, bool exists_on_server) {
  if (out == nullptr) {
    return;
  }
  auto* handle = new rest_handle(uuid, delete_on_destroy, exists_on_server);
  handle->set_url_path(client, collection_path + "/", uuid);
  *out = handle;
}

vlx_error_code_t rest_strategy::create_rest_handle_from_parent_url_and_uuid(
    const client_ptr& client, rest_handle** out, const std::string& parent_path,
    const std::string& uuid, vlx_error* error) {
  rest_zero_error(error);
  // The uuid is one path segment, whatever it holds.
  const std::string escaped = escape_segment(client, uuid);
  json_ptr reply;
  const vlx_error_code_t rc = http_get_json(client, parent_path + "/" + escaped, reply, error);
  if (rc == 0) {
    create_rest_handle(client, out, uuid, parent_path, false, true);
  }
  return rc;
}

vlx_error_code_t rest_strategy::create_rest_handle_from_single_uuid_url(
    const client_ptr& client, rest_handle** out, const std::string& list_path,
    const std::string& collection_path, vlx_error* error) {
  rest_zero_error(error);
  json_ptr reply;
  const vlx_error_code_t rc = http_get_json(client, list_path, reply, error);
  if (rc != 0) {
    return rc;
  }
  std::list<std::string> uuids;
  if (!uuid_texts(reply, uuids) || uuids.empty()) {
    return set_error(k_internal, error);
  }
  create_rest_handle(client, out, uuids.front(), collection_path, false, true);
  return 0;
}

vlx_error_code_t rest_strategy::create_from_parent(const client_ptr& client, rest_handle* parent,
                                                   rest_handle** out,
                                                   const std::string& base_path,
                                                   const std::string& noun, vlx_error* error) {
  rest_zero_error(error);
  std::string parent_url;
  const vlx_error_code_t rc = validate_and_get_url(parent, parent_url, error);
  if (rc != 0) {
    return rc;
  }
  return create_rest_handle_from_single_uuid_url(client, out, parent_url + noun, base_path + noun,
                                                 error);
}

vlx_error_code_t rest_strategy::validate_and_get_url(rest_handle* handle, std::string& url,
                                                     vlx_error* error) {
  if (handle == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  url = handle->url_path;
  return 0;
}

vlx_error_code_t rest_strategy::create_uuid_based_url(const client_ptr& client,
                                                      rest_handle* handle, std::string& url,
                                                      vlx_error* error) {
  if (handle == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  const std::string escaped = escape_segment(client, handle->uuid);
  url = replace_after_final_slash(handle->url_path, escaped);
  return 0;
}

vlx_error_code_t rest_strategy::create_id_based_url(const client_ptr& client,
                                                    rest_handle* handle, const char* member,
                                                    std::string& url, vlx_error* error) {
  if (!handle_has_field(client, handle, member, error)) {
    return set_error(k_missing, error);
  }
  const std::string id = json_get_field_as_string(handle->data, member);
  url = replace_after_final_slash(handle->url_path, escape_segment(client, id));
  return 0;
}

std::string rest_strategy::replace_after_final_slash(const std::string& url,
                                                     const std::string& segment) {
  const std::size_t slash = url.rfind('/');
  return (slash == std::string::npos ? url : url.substr(0, slash)) + "/" + segment;
}

// ------------------------------------------------------------ iteration

bool rest_strategy::create_first_iterated_handle(const client_ptr& client, rest_handle** out,
                                                 const std::string& list_path,
                                                 const std::string& collection_path,
                                                 vlx_error* error) {
  rest_zero_error(error);
  json_ptr reply;
  if (http_get_json(client, list_path, reply, error) != 0) {
    return false;
  }
  auto uuids = std::make_shared<std::list<std::string>>();
  if (!uuid_texts(reply, *uuids) || uuids->empty()) {
    return false;
  }
  const std::string first = uuids->front();
  uuids->pop_front();
  create_rest_handle(client, out, first, collection_path, false, true);
  if (out != nullptr && !uuids->empty()) {
    (*out)->iteration_uuids = uuids;
  }
  return out != nullptr;
}

bool rest_strategy::create_next_iterated_handle(const client_ptr& client, rest_handle** io,
                                                const std::string& collection_path,
                                                unsigned char destroy_previous,
                                                vlx_error* error) {
  rest_zero_error(error);
  if (io == nullptr || *io == nullptr) {
    return false;
  }
  std::shared_ptr<std::list<std::string>> uuids = std::move((*io)->iteration_uuids);
  (*io)->iteration_uuids.reset();
  if (destroy_previous != 0) {
    destroy_rest_handle(client, reinterpret_cast<void**>(io), nullptr);
  }
  if (!uuids || uuids->empty()) {
    return false;
  }
  const std::string next = uuids->front();
  uuids->pop_front();
  create_rest_handle(client, io, next, collection_path, false, true);
  (*io)->iteration_uuids = uuids;
  return true;
}

bool rest_strategy::iterate(const client_ptr& client, rest_handle** io,
                            const std::string& collection_path, unsigned char destroy_previous,
                            vlx_error* error) {
  rest_zero_error(error);
  if (io == nullptr) {
    set_error(k_invalid_handle, error);
    return false;
  }
  if (*io == nullptr) {
    return create_first_iterated_handle(client, io, collection_path, collection_path, error);
  }
  return create_next_iterated_handle(client, io, collection_path, destroy_previous, error);
}

bool rest_strategy::iterate_from_parent(const client_ptr& client, rest_handle* parent,
                                        rest_handle** io, const std::string& base_path,
                                        const std::string& collection_noun,
                                        const std::string& list_noun,
                                        unsigned char destroy_previous, vlx_error* error) {
  rest_zero_error(error);
  if (io == nullptr) {
    set_error(k_invalid_handle, error);
    return false;
  }
  const std::string collection_path = base_path + collection_noun;
  if (*io == nullptr) {
    std::string parent_url;
    if (validate_and_get_url(parent, parent_url, error) != 0) {
      return false;
    }
    return create_first_iterated_handle(client, io, parent_url + list_noun, collection_path,
                                        error);
  }
  return create_next_iterated_handle(client, io, collection_path, destroy_previous, error);
}

// ------------------------------------------------------------ loading and fields

void rest_strategy::update_starting() { ++update_generation; }

void rest_strategy::clear_cache_for_mobj_type(managed_object_type::enumeration) {}

vlx_error_code_t rest_strategy::handle_load_data_if_needed(const client_ptr& client,
                                                           rest_handle* handle,
                                                           vlx_error* error) {
  rest_zero_error(error);
  if (handle == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  const std::uint64_t generation = update_generation.load();
  if (handle->data && handle->loaded_generation >= generation) {
    return 0;
  }
  // Set before the read: a failed reload keeps the document it had until the
  // next update pass.
  handle->loaded_generation = generation;
  return do_load_data(client, handle, error);
}

vlx_error_code_t rest_strategy::do_load_data(const client_ptr& client, rest_handle* handle,
                                             vlx_error* error) {
  return http_get_json(client, handle->url_path, handle->data, error);
}

bool rest_strategy::handle_has_field(const client_ptr& client, rest_handle* handle,
                                     const char* member, vlx_error* error) {
  if (handle_load_data_if_needed(client, handle, error) != 0) {
    return false;
  }
  return json_has_field(handle->data, member);
}

vlx_error_code_t rest_strategy::clear_cache(void* handle, vlx_error* error) {
  rest_zero_error(error);
  if (handle == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  static_cast<rest_handle*>(handle)->data.reset();
  return 0;
}

// ------------------------------------------------------------ changes

bool rest_strategy::handle_set_field_setup(rest_handle* handle, vlx_error* error) {
  rest_zero_error(error);
  if (handle == nullptr) {
    set_error(k_invalid_handle, error);
    return false;
  }
  if (!handle->pending_changes) {
    handle->pending_changes = std::make_shared<Json::Value>();
  }
  return true;
}

vlx_error_code_t rest_strategy::http_put_pending_changes(const client_ptr& client,
                                                         rest_handle* handle,
                                                         vlx_error* error) {
  if (handle == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  if (!handle->exists_on_server) {
    return 0;
  }
  const vlx_error_code_t rc =
      http_put_json(client, handle->url_path, handle->pending_changes, handle->put_reply, error);
  handle->pending_changes.reset();
  handle->data.reset();
  return rc;
}

vlx_error_code_t rest_strategy::create_entity_from_handle(const client_ptr& client,
                                                          rest_handle* handle,
                                                          vlx_error* error) {
  rest_zero_error(error);
  if (handle == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  const vlx_error_code_t rc =
      http_post_json(client, handle->url_path, handle->pending_changes, handle->data, error);
  if (rc == 0) {
    handle->exists_on_server = true;
  }
  return rc;
}

vlx_error_code_t rest_strategy::destroy_rest_handle(const client_ptr& client, void** handle,
                                                    vlx_error* error) {
  rest_zero_error(error);
  if (handle == nullptr || *handle == nullptr) {
    return 0;
  }
  auto* h = static_cast<rest_handle*>(*handle);
  if (h->delete_on_destroy && client) {
    std::uint32_t status = 0;
    try {
      (void)client->http_delete(h->url_path, status);
    } catch (...) {
      // The object stays on the server; the handle goes all the same.
    }
  }
  delete h;
  *handle = nullptr;
  return 0;
}

// ------------------------------------------------------------ simulated operations

vlx_error_code_t rest_strategy::create_simulated_op_handle(const client_ptr& client,
                                                           rest_handle** out,
                                                           const std::string& parent_uuid,
                                                           const std::string& op_collection_path,
                                                           vlx_error* error) {
  rest_zero_error(error);
  if (out == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  const std::string uuid = vlx_uuid::random_uuid();
  create_rest_handle(client, out, uuid, op_collection_path, true, true);
  rest_handle* handle = *out;
  handle->pending_changes = std::make_shared<Json::Value>(Json::objectValue);
  (*handle->pending_changes)["uuid"] = uuid;
  (*handle->pending_changes)["op_parent_obj"] = parent_uuid;
  json_ptr reply;
  return http_post_json(client, op_collection_path, handle->pending_changes, reply, error);
}

vlx_error_code_t rest_strategy::start_simulated_op(const client_ptr& client, rest_handle* handle,
                                                   vlx_error* error) {
  rest_zero_error(error);
  const std::int64_t now = time_helpers::get_cur_time_t();
  if (!handle_set_field_setup(handle, error)) {
    return k_invalid_handle;
  }
  (*handle->pending_changes)["timestamp_start"] =
      Json::Value(static_cast<Json::LargestUInt>(std::max<std::int64_t>(now, 0)));
  (void)http_put_pending_changes(client, handle, error);
  if (!handle_set_field_setup(handle, error)) {
    return k_invalid_handle;
  }
  (*handle->pending_changes)["progress_percent"] = Json::Value(Json::UInt(0));
  return http_put_pending_changes(client, handle, error);
}

bool rest_strategy::is_simulated_op_running(const client_ptr& client, rest_handle* handle,
                                            vlx_error* error) {
  if (handle_load_data_if_needed(client, handle, error) != 0) {
    return false;
  }
  return json_has_field(handle->data, "progress_percent") &&
         !json_has_field(handle->data, "result_code");
}

std::uint8_t rest_strategy::get_simulated_op_progress_percent(const client_ptr& client,
                                                              rest_handle* handle,
                                                              vlx_error* error) {
  if (handle_load_data_if_needed(client, handle, error) != 0) {
    return 0;
  }
  if (!json_has_field(handle->data, "progress_percent")) {
    return 0;
  }
  const Json::Value& v = (*handle->data)["progress_percent"];
  if (!rest_field_check::is_convertible(v, Json::uintValue) ||
      v.asLargestUInt() > std::numeric_limits<std::uint32_t>::max()) {
    rest_field_check::set_not_convertible("progress_percent", handle->data.get(), error);
    return 0;
  }
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(v.asLargestUInt()) & 0xFFu);
}

void rest_strategy::set_simulated_op_wait_bound(std::chrono::milliseconds bound) {
  wait_.bound = bound;
}

void rest_strategy::set_simulated_op_wait_for_tests(simulated_op_wait wait) {
  wait_ = std::move(wait);
}

vlx_error_code_t rest_strategy::wait_for_simulated_op_result(const client_ptr& client,
                                                             rest_handle* handle,
                                                             vlx_error* error) {
  rest_zero_error(error);
  if (handle == nullptr) {
    return set_error(k_invalid_handle, error);
  }
  const auto now = [this] {
    return wait_.now ? wait_.now() : std::chrono::steady_clock::now();
  };
  const auto sleep_until = [this](std::chrono::steady_clock::time_point t) {
    if (wait_.sleep_until) {
      wait_.sleep_until(t);
    } else {
      std::this_thread::sleep_until(t);
    }
  };
  const auto deadline = now() + wait_.bound;
  for (;;) {
    // Every poll reads the operation from the server: the load rule alone
    // would keep the first document until the next update pass, which the
    // waiting caller holds back.
    json_ptr previous = std::move(handle->data);
    handle->data.reset();
    if (handle_load_data_if_needed(client, handle, error) != 0) {
      if (!handle->data) {
        handle->data = std::move(previous);
      }
      break;
    }
    if (!is_simulated_op_running(client, handle, error)) {
      break;
    }
    if (get_simulated_op_progress_percent(client, handle, error) > 99) {
      break;
    }
    const auto t = now();
    if (t >= deadline) {
      VLX_LOG_ERROR(rest_logger_, "Simulated operation did not finish: " << handle->uuid);
      return set_error(k_internal, error);
    }
    sleep_until(std::min(t + wait_.poll_interval, deadline));
  }

  const json_ptr& doc = handle->data;
  if (doc && doc->isObject() && doc->isMember("result_code")) {
    const Json::Value& rc = (*doc)["result_code"];
    if (rc.type() == Json::uintValue && rc.asLargestUInt() <= 0xFFFFFFFFull) {
      return set_error(static_cast<vlx_error_code_t>(rc.asLargestUInt()), error);
    }
    if (rc.type() == Json::intValue) {
      const std::int64_t v = rc.asLargestInt();
      if (v >= 0 && v <= 0xFFFFFFFFll) {
        return set_error(static_cast<vlx_error_code_t>(v), error);
      }
      if (v < 0 && v >= std::numeric_limits<std::int32_t>::min()) {
        return set_error(static_cast<vlx_error_code_t>(v), error);
      }
    }
  }
  return set_error(k_internal, error);
}

}  // namespace vlx
