#include "vlx_mgmt_mzl/rest/rest_strategy_bulk_get.h"

#include "vlx_http/http_client.h"
#include "vlx_http/http_constants.h"

namespace vlx {

namespace hc = http_constants;

const std::string rest_strategy_bulk_get::BULK_GET_NOUN = "bulk";

rest_strategy_bulk_get::rest_strategy_bulk_get(const std::string& base_url,
                                               const std::string& noun)
    : rest_strategy_cached(base_url, std::make_shared<bulk_get_cache>()),
      bulk_url_(base_url_ + noun),
      logger_(get_logger("rest_strategy.cached.bulk_get")) {}

rest_strategy_bulk_get::~rest_strategy_bulk_get() = default;

std::string rest_strategy_bulk_get::get_logger_name() const {
  return "rest_strategy.cached.bulk_get";
}

bool rest_strategy_bulk_get::is_cache_dirty(const std::string&) const { return cache_dirty_; }

void rest_strategy_bulk_get::set_cache_dirty(const std::string&, bool dirty) {
  cache_dirty_ = dirty;
}

bool rest_strategy_bulk_get::can_objtype_be_individually_cached_after_put(
    const std::string&) const {
  return true;
}

vlx_error_code_t rest_strategy_bulk_get::refresh_cache_if_necessary(const client_ptr& client,
                                                                    const std::string& url,
                                                                    vlx_error* error) {
  const std::string obj_type = get_object_type_from_url(url);
  const vlx_logger log = type_logger(obj_type);
  if (!is_cache_dirty(obj_type)) {
    VLX_LOG_TRACE(log, "Reading " << url << " from cache");
    return 0;
  }
  VLX_LOG_TRACE(log, "Updating cache to retrieve: " << url);
  const bool conditional = client && (!last_modified_.empty() || !etag_.empty());
  if (client && !last_modified_.empty()) {
    client->set_request_header(hc::HEADER_IF_MODIFIED_SINCE, last_modified_);
  }
  if (client && !etag_.empty()) {
    client->set_request_header(hc::HEADER_IF_NONE_MATCH, etag_);
  }
  json_ptr reply;
  const vlx_error_code_t rc = http_get_json(client, bulk_url_, reply, error);
  if (conditional) {
    // The client has no call that removes one header; a header without a
    // value is not sent at all, so this takes both off every later request
    // and leaves any other header the client carries as it was.
    client->set_request_header(hc::HEADER_IF_MODIFIED_SINCE, "");
    client->set_request_header(hc::HEADER_IF_NONE_MATCH, "");
  }
  if (rc != 0) {
    return rc;
  }
  if (client->get_response_code() !=
      static_cast<std::uint32_t>(hc::RESPONSE_CODE_NOT_MODIFIED)) {
    last_modified_ = client->get_response_header(hc::HEADER_LAST_MODIFIED);
    etag_ = client->get_response_header(hc::HEADER_E_TAG);
    cache_->refresh(reply);
  }
  set_cache_dirty(obj_type, false);
  return 0;
}

}  // namespace vlx
