// A REST strategy that answers reads from a shared bulk_get_cache instead of
// one GET per object: a handle's document is the cache's shared value of its
// object, iteration lists the cached uuids of a type, every POST and DELETE
// marks the cache dirty before it is sent, and after a PUT the one object it
// changed is read back into the cache. How dirtiness is kept and how a dirty
// cache is refreshed is the derived class's.
#pragma once

#include <memory>
#include <string>

#include "vlx_mgmt_mzl/rest/bulk_get_cache.h"
#include "vlx_mgmt_mzl/rest/rest_strategy.h"

namespace vlx {

class rest_strategy_cached : public rest_strategy {
 public:
  rest_strategy_cached(const std::string& base_url, std::shared_ptr<bulk_get_cache> cache);
  ~rest_strategy_cached() override;

  vlx_error_code_t http_post_json(const client_ptr& client, const std::string& url, json_ptr body,
                                  json_ptr& reply, vlx_error* error) override;
  vlx_error_code_t http_delete(const client_ptr& client, const std::string& url,
                               vlx_error* error) override;
  // The list comes from the cache (list_path is not read), in ascending uuid order.
  bool create_first_iterated_handle(const client_ptr& client, rest_handle** out,
                                    const std::string& list_path,
                                    const std::string& collection_path,
                                    vlx_error* error) override;
  bool create_next_iterated_handle(const client_ptr& client, rest_handle** io,
                                   const std::string& collection_path,
                                   unsigned char destroy_previous, vlx_error* error) override;
  void update_starting() override;
  vlx_error_code_t http_put_pending_changes(const client_ptr& client, rest_handle* handle,
                                            vlx_error* error) override;
  std::string get_logger_name() const override;
  vlx_error_code_t do_load_data(const client_ptr& client, rest_handle* handle,
                                vlx_error* error) override;

  virtual std::string get_base_url();
  // The second path segment of a URL under the base ("host" of
  // /mgmt/host/<uuid>); empty for any other URL.
  virtual std::string get_object_type_from_url(const std::string& url) const;
  virtual std::shared_ptr<bulk_get_cache> get_cache();
  virtual bool is_cache_dirty(const std::string& obj_type) const = 0;
  virtual void set_cache_dirty(const std::string& obj_type, bool dirty) = 0;
  virtual bool can_objtype_be_individually_cached_after_put(const std::string& obj_type) const = 0;
  virtual vlx_error_code_t refresh_cache_if_necessary(const client_ptr& client,
                                                      const std::string& url,
                                                      vlx_error* error) = 0;

 protected:
  // The logger of one object type: the strategy's name, ".", the type.
  vlx_logger type_logger(const std::string& obj_type) const;

  std::string base_url_;
  std::shared_ptr<bulk_get_cache> cache_;
  vlx_logger logger_;
};

}  // namespace vlx
