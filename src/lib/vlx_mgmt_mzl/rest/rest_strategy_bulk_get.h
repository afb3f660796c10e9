// The cached REST strategy of a model that serves all its objects in one
// reply: one dirty flag stands for every type, and a dirty cache is refreshed
// by one conditional GET of the base URL followed by the bulk noun. The
// "Last-Modified" and "ETag" of the last full reply go out as
// "If-Modified-Since" and "If-None-Match", so an unchanged model answers 304
// without a body; both headers are taken off the client again right after
// that GET, so that no other request is ever conditional.
#pragma once

#include <string>

#include "vlx_mgmt_mzl/rest/rest_strategy_cached.h"

namespace vlx {

class rest_strategy_bulk_get : public rest_strategy_cached {
 public:
  static const std::string BULK_GET_NOUN;

  rest_strategy_bulk_get(const std::string& base_url, const std::string& noun);
  ~rest_strategy_bulk_get() override;

  std::string get_logger_name() const override;
  bool is_cache_dirty(const std::string& obj_type) const override;
  void set_cache_dirty(const std::string& obj_type, bool dirty) override;
  bool can_objtype_be_individually_cached_after_put(const std::string& obj_type) const override;
  vlx_error_code_t refresh_cache_if_necessary(const client_ptr& client, const std::string& url,
                                              vlx_error* error) override;

 private:
  bool cache_dirty_ = true;
  std::string bulk_url_;
  std::string last_modified_;
  std::string etag_;
  vlx_logger logger_;
};

}  // namespace vlx
