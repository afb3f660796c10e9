#include "vlx_mgmt_mzl/rest/rest_strategy_cached.h"

#include <set>
#include <vector>

#include "vlx_http/http_client.h"
#include "vlx_http/http_constants.h"
#include "vlx_mgmt/common/value_helpers.h"

namespace vlx {

rest_strategy_cached::rest_strategy_cached(const std::string& base_url,
                                           std::shared_ptr<bulk_get_cache> cache)
    : base_url_(base_url), cache_(std::move(cache)), logger_(get_logger("rest_strategy.cached")) {
  if (!string_helpers::ends_with(base_url_, "/")) {
    base_url_ += "/";
  }
}

rest_strategy_cached::~rest_strategy_cached() = default;

std::string rest_strategy_cached::get_logger_name() const { return "rest_strategy.cached"; }

std::string rest_strategy_cached::get_base_url() { return base_url_; }

std::shared_ptr<bulk_get_cache> rest_strategy_cached::get_cache() { return cache_; }

vlx_logger rest_strategy_cached::type_logger(const std::string& obj_type) const {
  return get_logger(get_logger_name() + "." + obj_type);
}

std::string rest_strategy_cached::get_object_type_from_url(const std::string& url) const {
  if (url.compare(0, base_url_.size(), base_url_) != 0) {
    return {};
  }
  std::vector<std::string> pieces;
  tokenizer::tokenize(url, pieces, "/");
  return pieces.size() < 2 ? std::string() : pieces[1];
}

bool rest_strategy_cached::create_first_iterated_handle(const client_ptr& client,
                                                        rest_handle** out,
                                                        const std::string& /*list_path*/,
                                                        const std::string& collection_path,
                                                        vlx_error* error) {
  rest_zero_error(error);
  // A failed refresh leaves its error and the iteration goes on with what the
  // cache holds.
  (void)refresh_cache_if_necessary(client, collection_path, error);
  const std::string obj_type = get_object_type_from_url(collection_path);
  if (obj_type.empty() || out == nullptr) {
    return false;
  }
  std::set<std::string> uuids;
  cache_->get_uuids_for_obj_type(obj_type, uuids);
  if (uuids.empty()) {
    return false;
  }
  const std::string first = *uuids.begin();
  uuids.erase(uuids.begin());
  create_rest_handle(client, out, first, collection_path, false, true);
  if (!uuids.empty()) {
    (*out)->iteration_uuids = std::make_shared<std::list<std::string>>(uuids.begin(), uuids.end());
  }
  (*out)->data = cache_->get_json(obj_type, first);
  return true;
}

bool rest_strategy_cached::create_next_iterated_handle(const client_ptr& client,
                                                       rest_handle** io,
                                                       const std::string& collection_path,
                                                       unsigned char destroy_previous,
                                                       vlx_error* error) {
  const bool more =
      rest_strategy::create_next_iterated_handle(client, io, collection_path, destroy_previous,
                                                 error);
  if (more) {
    (*io)->data = cache_->get_json(get_object_type_from_url((*io)->url_path), (*io)->uuid);
  }
  return more;
}

vlx_error_code_t rest_strategy_cached::do_load_data(const client_ptr& client, rest_handle* handle,
                                                    vlx_error* error) {
  const vlx_error_code_t rc = refresh_cache_if_necessary(client, handle->url_path, error);
  if (rc == 0) {
    handle->data = cache_->get_json(get_object_type_from_url(handle->url_path), handle->uuid);
  }
  return rc;
}

void rest_strategy_cached::update_starting() {
  VLX_LOG_TRACE(logger_, "update starting. marking all caches dirty");
  rest_strategy::update_starting();
  set_cache_dirty(std::string(), true);
}

vlx_error_code_t rest_strategy_cached::http_post_json(const client_ptr& client,
                                                      const std::string& url, json_ptr body,
                                                      json_ptr& reply, vlx_error* error) {
  const std::string obj_type = get_object_type_from_url(url);
  VLX_LOG_TRACE(type_logger(obj_type), "HTTP POST, setting cache dirty for path: " << url);
  set_cache_dirty(obj_type, true);
  return rest_strategy::http_post_json(client, url, std::move(body), reply, error);
}

vlx_error_code_t rest_strategy_cached::http_delete(const client_ptr& client,
                                                   const std::string& url, vlx_error* error) {
  const std::string obj_type = get_object_type_from_url(url);
  VLX_LOG_TRACE(type_logger(obj_type), "HTTP DELETE, setting cache dirty for path: " << url);
  set_cache_dirty(obj_type, true);
  return rest_strategy::http_delete(client, url, error);
}

vlx_error_code_t rest_strategy_cached::http_put_pending_changes(const client_ptr& client,
                                                                rest_handle* handle,
                                                                vlx_error* error) {
  if (handle == nullptr) {
    return set_error(vlx_make_error_code(1, 0), error);
  }
  const std::string kept_url = handle->url_path;
  const std::string obj_type = get_object_type_from_url(kept_url);
  const vlx_logger log = type_logger(obj_type);
  VLX_LOG_TRACE(log, "HTTP PUT, putting changes for obj: " << kept_url
                                                           << " uuid: " << handle->uuid);
  const vlx_error_code_t result = rest_strategy::http_put_pending_changes(client, handle, error);
  if (!handle->exists_on_server) {
    return result;
  }
  if (handle->uuid.empty() || !can_objtype_be_individually_cached_after_put(obj_type)) {
    set_cache_dirty(obj_type, true);
    return result;
  }

  std::string readback_url;
  (void)create_uuid_based_url(client, handle, readback_url, nullptr);
  handle->url_path = readback_url;
  vlx_error local{};
  json_ptr reply;
  if (http_get_json(client, handle->url_path, reply, &local) != 0) {
    VLX_LOG_WARN(log, "HTTP PUT, get '" << handle->url_path
                                        << "' did not return success. err: " << local.message);
    set_cache_dirty(obj_type, true);
  } else if (client &&
             client->get_response_code() !=
                 static_cast<std::uint32_t>(http_constants::RESPONSE_CODE_NOT_MODIFIED) &&
             reply) {
    VLX_LOG_TRACE(log, "HTTP PUT, refreshing cache with retrieved info for obj : "
                           << handle->url_path);
    cache_->refresh_individual_object(obj_type, handle->uuid, reply);
  }
  handle->url_path = kept_url;
  return result;
}

}  // namespace vlx
