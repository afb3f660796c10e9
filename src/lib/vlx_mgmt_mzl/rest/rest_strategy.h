// The access strategy through which the REST interfaces of the device,
// OS-storage and management products reach a REST model server: one HTTP
// exchange with a JSON body and a JSON reply and the mapping of its outcome
// onto the provider's error codes; handles for objects, collections and
// relations; reading an object's document at most once per update pass;
// staging and sending changes; and simulated operations (create, start,
// follow the progress, take the result).
//
// The strategy holds no HTTP client: the interfaces own one each and pass it
// in on every call. No operation throws: replies of any shape are read
// through guarded conversions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <json/value.h>

#include "vlx_logger/vlx_logger.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/vlx_error.h"
#include "vlx_mgmt_mzl/rest/rest_handle.h"

namespace vlx {

class http_client;

// Turns a reply's "retval" into the caller's error record.
class error_mapping_strategy {
 public:
  virtual ~error_mapping_strategy();
  // 0 when the reply is no object or has no "retval"; otherwise the mapped
  // code put into the record. A "retval" that is no integer in the signed
  // 64-bit range is 11.
  virtual vlx_error_code_t get_result_from_json(const std::shared_ptr<Json::Value>& reply,
                                                vlx_error* error);
  virtual vlx_error_code_t map_error_code(std::int64_t code) = 0;
};

// Server codes are provider codes already.
class error_mapping_strategy_noop : public error_mapping_strategy {
 public:
  vlx_error_code_t map_error_code(std::int64_t code) override;
};

class rest_strategy {
 public:
  using client_ptr = std::shared_ptr<http_client>;
  using json_ptr = std::shared_ptr<Json::Value>;

  // How a simulated operation's result is waited for: one poll per interval,
  // for at most the bound. The clock and the sleep are the steady clock's
  // unless a test replaces them.
  struct simulated_op_wait {
    std::chrono::milliseconds poll_interval{1000};
    std::chrono::milliseconds bound{std::chrono::minutes(30)};
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::time_point)> sleep_until;
  };

  rest_strategy();
  rest_strategy(const rest_strategy&) = delete;
  rest_strategy& operator=(const rest_strategy&) = delete;
  virtual ~rest_strategy();

  // ---- the virtual operations, in slot order
  virtual vlx_error_code_t http_post_json(const client_ptr& client, const std::string& url,
                                          json_ptr body, json_ptr& reply, vlx_error* error);
  virtual vlx_error_code_t http_delete(const client_ptr& client, const std::string& url,
                                       vlx_error* error);
  virtual bool create_first_iterated_handle(const client_ptr& client, rest_handle** out,
                                            const std::string& list_path,
                                            const std::string& collection_path,
                                            vlx_error* error);
  virtual bool create_next_iterated_handle(const client_ptr& client, rest_handle** io,
                                           const std::string& collection_path,
                                           unsigned char destroy_previous, vlx_error* error);
  virtual vlx_error_code_t handle_load_data_if_needed(const client_ptr& client,
                                                      rest_handle* handle, vlx_error* error);
  virtual void update_starting();
  virtual void clear_cache_for_mobj_type(managed_object_type::enumeration type);
  virtual vlx_error_code_t http_put_pending_changes(const client_ptr& client,
                                                    rest_handle* handle, vlx_error* error);
  virtual std::string get_logger_name() const;
  virtual vlx_error_code_t do_load_data(const client_ptr& client, rest_handle* handle,
                                        vlx_error* error);
  virtual vlx_error_code_t http_put_json(const client_ptr& client, const std::string& url,
                                         json_ptr body, json_ptr& reply, vlx_error* error);
  virtual bool handle_set_field_setup(rest_handle* handle, vlx_error* error);

  // ---- one exchange
  // Sends body (compact JSON, members in ascending byte order, a newline at
  // the end; none when null) and maps the outcome: no exchange 90013; 401
  // and 403 give 3; 404 gives 85; 304 gives 0 and keeps reply; 200 and 201
  // with a body are parsed into a new reply (not JSON: 11) and "retval"
  // decides; anything else is 11. The record is not zeroed first.
  vlx_error_code_t http_request(const client_ptr& client, const std::string& url, json_ptr body,
                                json_ptr& reply, const std::string& method, vlx_error* error);
  vlx_error_code_t http_get_json(const client_ptr& client, const std::string& url,
                                 json_ptr& reply, vlx_error* error);

  // True when value is an object holding a non-null member of that name.
  static bool json_has_field(const json_ptr& value, const char* name);
  // The member as text when it is present and a string, number or truth
  // value; the empty text otherwise.
  static std::string json_get_field_as_string(const json_ptr& value, const char* name);

  // ---- handles and URLs
  // *out = a new handle; url_path = collection_path + "/" + the escaped uuid.
  // A handle already in *out is overwritten, not destroyed.
  void create_rest_handle(const client_ptr& client, rest_handle** out, const std::string& uuid,
                          const std::string& collection_path, bool delete_on_destroy,
                          bool exists_on_server);
  // GET of parent_path + "/" + the escaped uuid; on success a handle for it.
  vlx_error_code_t create_rest_handle_from_parent_url_and_uuid(const client_ptr& client,
                                                               rest_handle** out,
                                                               const std::string& parent_path,
                                                               const std::string& uuid,
                                                               vlx_error* error);
  // GET of list_path; the first uuid text of the array names the handle,
  // which lives under collection_path. No uuid text in the reply: 11 and
  // *out untouched.
  vlx_error_code_t create_rest_handle_from_single_uuid_url(const client_ptr& client,
                                                           rest_handle** out,
                                                           const std::string& list_path,
                                                           const std::string& collection_path,
                                                           vlx_error* error);
  vlx_error_code_t create_from_parent(const client_ptr& client, rest_handle* parent,
                                      rest_handle** out, const std::string& base_path,
                                      const std::string& noun, vlx_error* error);
  vlx_error_code_t validate_and_get_url(rest_handle* handle, std::string& url, vlx_error* error);
  vlx_error_code_t create_uuid_based_url(const client_ptr& client, rest_handle* handle,
                                         std::string& url, vlx_error* error);
  vlx_error_code_t create_id_based_url(const client_ptr& client, rest_handle* handle,
                                       const char* member, std::string& url, vlx_error* error);
  static std::string replace_after_final_slash(const std::string& url,
                                               const std::string& segment);

  // ---- iteration
  bool iterate(const client_ptr& client, rest_handle** io, const std::string& collection_path,
               unsigned char destroy_previous, vlx_error* error);
  bool iterate_from_parent(const client_ptr& client, rest_handle* parent, rest_handle** io,
                           const std::string& base_path, const std::string& collection_noun,
                           const std::string& list_noun, unsigned char destroy_previous,
                           vlx_error* error);

  // ---- fields and changes
  bool handle_has_field(const client_ptr& client, rest_handle* handle, const char* member,
                        vlx_error* error);
  vlx_error_code_t clear_cache(void* handle, vlx_error* error);
  vlx_error_code_t create_entity_from_handle(const client_ptr& client, rest_handle* handle,
                                             vlx_error* error);
  // Always 0: a handle flagged delete_on_destroy first has its object deleted
  // (the outcome is not looked at); then it is freed and *handle is null.
  vlx_error_code_t destroy_rest_handle(const client_ptr& client, void** handle,
                                       vlx_error* error);

  // ---- simulated operations
  vlx_error_code_t create_simulated_op_handle(const client_ptr& client, rest_handle** out,
                                              const std::string& parent_uuid,
                                              const std::string& op_collection_path,
                                              vlx_error* error);
  vlx_error_code_t start_simulated_op(const client_ptr& client, rest_handle* handle,
                                      vlx_error* error);
  bool is_simulated_op_running(const client_ptr& client, rest_handle* handle, vlx_error* error);
  std::uint8_t get_simulated_op_progress_percent(const client_ptr& client, rest_handle* handle,
                                                 vlx_error* error);
  // Polls the operation, reading it afresh each time, while it runs below
  // 100 %, then answers its "result_code". An operation still running after
  // the bound gives 11 and an ERROR line naming it.
  vlx_error_code_t wait_for_simulated_op_result(const client_ptr& client, rest_handle* handle,
                                                vlx_error* error);
  void set_simulated_op_wait_bound(std::chrono::milliseconds bound);
  // Test hook: the poll interval, the bound and the clock of the wait.
  void set_simulated_op_wait_for_tests(simulated_op_wait wait);

  std::atomic<std::uint64_t> update_generation{0};
  std::shared_ptr<error_mapping_strategy> error_mapping;

 protected:
  vlx_logger rest_logger_;

 private:
  simulated_op_wait wait_;
};

// Zeroes a record that is given.
void rest_zero_error(vlx_error* error);

// The open count of a REST interface's handle: open and close count it up
// and down (never below 0), is_open answers 1 while it is above 0; a null
// handle is error 1.
vlx_error_code_t rest_handle_open(void* handle, vlx_error* err);
vlx_error_code_t rest_handle_close(void* handle, vlx_error* err);
uint8_t rest_handle_is_open(void* handle, vlx_error* err);

}  // namespace vlx
