// The scripted library behind the tests' device APIs: named library objects
// with a value per entry, errors to inject, a call log, scripted iterations
// and operations, and accounting of every handle it hands out. The generated
// scripted_mzl_api (build tree) routes each device entry point here by its
// kind; the test scripts objects by name and reads the log back.
//
// A handle always denotes one object; several handles may denote the same
// object (a library handle created again every refresh still reads the same
// object's values). Every handle must be destroyed exactly once: destroying
// one twice, or destroying a pointer it never handed out, answers error 1
// and is kept as an ownership fault.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vlx_mgmt/common/vlx_error.h"

namespace vlx_testing {

class scripted_api_core {
 public:
  struct call {
    std::string entry;   // the API operation's name, without the library prefix
    std::string object;  // the object of the handle it was given, or ""
  };

  scripted_api_core() = default;
  scripted_api_core(const scripted_api_core&) = delete;
  scripted_api_core& operator=(const scripted_api_core&) = delete;
  virtual ~scripted_api_core() = default;

  // -- objects and handles ---------------------------------------------------

  // A new live handle of the object (made on first use).
  void* make_handle(const std::string& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    return new_handle_locked(object);
  }
  // The object a handle denotes, or "" for one this library never handed out.
  std::string object_of(const void* handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? std::string() : it->second.object;
  }

  // -- values ------------------------------------------------------------------

  // The value an entry answers for the object's handles. Setting a field sets
  // its value entry and makes has_<field> answer true; removing it drops both.
  void set_number(const std::string& object, const std::string& entry, std::uint64_t v) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{object, entry}] = value{value::number, v, 0.0, nullptr};
  }
  void set_real(const std::string& object, const std::string& entry, double v) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{object, entry}] = value{value::real, 0, v, nullptr};
  }
  // A text getter answering the text; text_null makes it answer a null pointer.
  void set_text(const std::string& object, const std::string& entry, const std::string& v) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.push_back(v);  // kept until the end: the caller may still read the last answer
    values_[{object, entry}] = value{value::text, 0, 0.0, texts_.back().c_str()};
  }
  void set_text_null(const std::string& object, const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{object, entry}] = value{value::text, 0, 0.0, nullptr};
  }
  void unset(const std::string& object, const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase({object, entry});
  }
  void field_number(const std::string& object, const std::string& field, std::uint64_t v) {
    set_number(object, field, v);
    set_number(object, "has_" + field, 1);
  }
  void field_real(const std::string& object, const std::string& field, double v) {
    set_real(object, field, v);
    set_number(object, "has_" + field, 1);
  }
  void field_text(const std::string& object, const std::string& field, const std::string& v) {
    set_text(object, field, v);
    set_number(object, "has_" + field, 1);
  }
  void remove_field(const std::string& object, const std::string& field) {
    unset(object, field);
    unset(object, "has_" + field);
  }

  // The last value a setter entry was given for the object, and whether one was.
  bool last_set(const std::string& object, const std::string& entry, std::uint64_t* v) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = written_.find({object, entry});
    if (it == written_.end()) return false;
    if (v) *v = it->second;
    return true;
  }

  // -- errors ------------------------------------------------------------------

  // The entry fails with the code for the object's handles ("" for entries
  // that take no handle, such as host_create), the next `times` calls or
  // always (times < 0). Getters then answer 0 and fill the error record.
  void fail(const std::string& object, const std::string& entry, vlx_error_code_t code,
            int times = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_[{object, entry}] = failure{code, times};
  }
  // Every entry of the object's handles fails, destroy excepted.
  void fail_all(const std::string& object, vlx_error_code_t code) { fail(object, "*", code); }
  void heal(const std::string& object, const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.erase({object, entry});
  }

  // -- creators, iterations, paths, operations ---------------------------------

  // What a creator entry (host_create, adapter_create, ...) hands out: a new
  // handle of this object. For entries with a parent handle, per parent
  // object; parent "" for those without one.
  void creates(const std::string& entry, const std::string& parent, const std::string& object) {
    std::lock_guard<std::mutex> lock(mutex_);
    creators_[{parent, entry}] = object;
  }
  // The objects an iterator entry yields, in order, for the parent object
  // ("" for the top-level iterators).
  void iterates(const std::string& entry, const std::string& parent,
                std::vector<std::string> objects) {
    std::lock_guard<std::mutex> lock(mutex_);
    iterations_[{parent, entry}] = std::move(objects);
  }
  // The object's persistent paths, owned here as the library owns its array.
  void paths(const std::string& object, std::vector<std::string> list) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& p = paths_[object];
    p.texts = std::move(list);
    p.pointers.clear();
    for (const auto& t : p.texts) p.pointers.push_back(t.c_str());
  }
  // Another list an entry hands out as the library's array (an OS-storage
  // file system's mount points), per object and entry.
  void lists(const std::string& object, const std::string& entry, std::vector<std::string> list) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& p = lists_[{object, entry}];
    p.texts = std::move(list);
    p.pointers.clear();
    for (const auto& t : p.texts) p.pointers.push_back(t.c_str());
  }
  // Successive answers of op_is_running and op_get_progress_percent (the last
  // one repeats), and the result op_wait_for_result reports.
  void op_running(const std::string& object, std::vector<std::uint8_t> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    ops_[object].running = {std::move(answers), 0};
  }
  void op_progress(const std::string& object, std::vector<std::uint8_t> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    ops_[object].progress = {std::move(answers), 0};
  }
  void op_result(const std::string& object, vlx_error_code_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    ops_[object].result = code;
  }

  // -- the log -----------------------------------------------------------------

  std::size_t calls(const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : log_) n += c.entry == entry;
    return n;
  }
  std::size_t calls(const std::string& object, const std::string& entry) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : log_) n += c.entry == entry && c.object == object;
    return n;
  }
  std::vector<call> log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }
  // Entry names of the log in order, for order checks.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : log_) out.push_back(c.entry);
    return out;
  }
  // A marker of the test's own in the log.
  void note(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({text, ""});
  }
  void clear_log() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
  }

  // -- ownership ---------------------------------------------------------------

  std::size_t handed_out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handles_.size();
  }
  std::size_t live_handles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& h : handles_) n += h.second.destroyed == 0;
    return n;
  }
  // Every breach so far: second destroys, unknown pointers, and (when asked
  // at the end) each handle still live.
  std::vector<std::string> ownership_faults(bool at_end = true) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out = faults_;
    if (at_end) {
      for (const auto& h : handles_) {
        if (h.second.destroyed == 0) out.push_back("never destroyed: a handle of " + h.second.object);
      }
    }
    return out;
  }

 protected:
  // -- answers, called by the generated operations -----------------------------

  std::uint8_t answer_has(const char* entry, void* handle, vlx_error_t* err) {
    return static_cast<std::uint8_t>(answer_value<std::uint64_t>(entry, handle, err) != 0);
  }

  template <class T>
  T answer_value(const char* entry, void* handle, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string object;
    if (!begin(entry, handle, err, &object)) return T{};
    auto it = values_.find({object, entry});
    if (it == values_.end()) return T{};
    return convert<T>(it->second);
  }

  vlx_error_code_t answer_status(const char* entry, void* handle, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string object;
    if (!begin(entry, handle, err, &object)) return last_code_;
    return ::set_error(0, err);
  }

  template <class T>
  vlx_error_code_t answer_set(const char* entry, void* handle, T v, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string object;
    if (!begin(entry, handle, err, &object)) return last_code_;
    written_[{object, entry}] = to_bits(v);
    return ::set_error(0, err);
  }

  vlx_error_code_t answer_destroy(void** handle, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    void* h = handle ? *handle : nullptr;
    auto it = handles_.find(h);
    log_.push_back({"destroy", it == handles_.end() ? std::string() : it->second.object});
    if (it == handles_.end()) {
      faults_.push_back("destroy of a pointer never handed out");
      return ::set_error(1, err);
    }
    if (it->second.destroyed++ != 0) {
      faults_.push_back("second destroy of a handle of " + it->second.object);
      return ::set_error(1, err);
    }
    // The handle is gone even when the library reports a failure.
    *handle = nullptr;
    vlx_error_code_t code;
    if (take_failure(it->second.object, "destroy", &code)) return ::set_error(code, err);
    return ::set_error(0, err);
  }

  vlx_error_code_t answer_create(const char* entry, void* parent, void** out, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string parent_object;
    if (!begin(entry, parent, err, &parent_object)) return last_code_;
    auto it = creators_.find({parent_object, entry});
    if (it == creators_.end()) return ::set_error(18, err);
    if (out) *out = new_handle_locked(it->second);
    return ::set_error(0, err);
  }

  std::uint8_t answer_iterate(const char* entry, void* parent, void** cursor,
                              std::uint8_t free_previous, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string parent_object;
    if (!begin(entry, parent, err, &parent_object) || !cursor) return 0;
    const auto& list = iterations_[{parent_object, entry}];
    std::size_t next = 0;
    if (*cursor) {
      auto pos = positions_.find(*cursor);
      next = pos == positions_.end() ? list.size() : pos->second + 1;
      if (free_previous) {
        auto h = handles_.find(*cursor);
        if (h != handles_.end() && h->second.destroyed++ != 0) {
          faults_.push_back("iteration freed a destroyed handle of " + h->second.object);
        }
      }
    }
    if (next >= list.size()) {
      *cursor = nullptr;
      return 0;
    }
    *cursor = new_handle_locked(list[next]);
    positions_[*cursor] = next;
    return 1;
  }

  vlx_error_code_t answer_paths(void* handle, const char*** out, std::uint16_t* count,
                                vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string object;
    if (!begin("persistent_paths", handle, err, &object)) return last_code_;
    auto& p = paths_[object];
    if (out) *out = p.pointers.empty() ? nullptr : p.pointers.data();
    if (count) *count = static_cast<std::uint16_t>(p.pointers.size());
    return ::set_error(0, err);
  }

  vlx_error_code_t answer_list(const char* entry, void* handle, const char*** out,
                               std::uint16_t* count, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string object;
    if (!begin(entry, handle, err, &object)) return last_code_;
    auto& p = lists_[{object, entry}];
    if (out) *out = p.pointers.empty() ? nullptr : p.pointers.data();
    if (count) *count = static_cast<std::uint16_t>(p.pointers.size());
    return ::set_error(0, err);
  }

  int answer_compare(const char* entry, void* a, void* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto ia = handles_.find(a);
    auto ib = handles_.find(b);
    log_.push_back({entry, ia == handles_.end() ? std::string() : ia->second.object});
    compared_.push_back({a, b});
    if (ia == handles_.end() || ib == handles_.end()) return 1;
    return ia->second.object == ib->second.object ? 0 : 1;
  }

  std::uint8_t answer_poll(const char* entry, void* handle, bool running) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string object;
    if (!begin(entry, handle, nullptr, &object)) return 0;
    auto& seq = running ? ops_[object].running : ops_[object].progress;
    if (seq.first.empty()) return 0;
    std::uint8_t v = seq.first[std::min(seq.second, seq.first.size() - 1)];
    ++seq.second;
    return v;
  }

  vlx_error_code_t answer_wait(void* handle, vlx_error_t* err) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string object;
    if (!begin("op_wait_for_result", handle, err, &object)) return last_code_;
    return ::set_error(ops_[object].result, err);
  }

 public:
  // The (first, second) handle pairs of every comparison, in order.
  std::vector<std::pair<void*, void*>> comparisons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return compared_;
  }

 private:
  struct value {
    enum kind_t { number, real, text } kind;
    std::uint64_t u;
    double f;
    const char* s;
  };
  struct failure {
    vlx_error_code_t code;
    int times;
  };
  struct handle_info {
    std::string object;
    int destroyed = 0;
  };
  struct path_list {
    std::vector<std::string> texts;
    std::vector<const char*> pointers;
  };
  struct op_script {
    std::pair<std::vector<std::uint8_t>, std::size_t> running;
    std::pair<std::vector<std::uint8_t>, std::size_t> progress;
    vlx_error_code_t result = 0;
  };
  using key = std::pair<std::string, std::string>;

  template <class T>
  static T convert(const value& v) {
    if constexpr (std::is_same_v<T, const char*>) {
      return v.kind == value::text ? v.s : nullptr;
    } else if constexpr (std::is_floating_point_v<T>) {
      return v.kind == value::real ? static_cast<T>(v.f) : static_cast<T>(v.u);
    } else {
      return v.kind == value::real ? static_cast<T>(v.f) : static_cast<T>(v.u);
    }
  }
  template <class T>
  static std::uint64_t to_bits(T v) {
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<std::uintptr_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }

  void* new_handle_locked(const std::string& object) {
    // One byte of storage per handle gives each a distinct address for the
    // whole test; the storage is never reused, so a stale pointer is caught.
    storage_.emplace_back(new char(0));
    void* h = storage_.back().get();
    handles_[h].object = object;
    return h;
  }

  // Logs the call and resolves the handle. False when the call fails: an
  // unknown or destroyed handle (error 1) or an injected failure; the record
  // is then filled and last_code_ holds the result.
  bool begin(const char* entry, void* handle, vlx_error_t* err, std::string* object) {
    object->clear();
    if (handle) {
      auto it = handles_.find(handle);
      if (it == handles_.end() || it->second.destroyed) {
        log_.push_back({entry, it == handles_.end() ? std::string() : it->second.object});
        faults_.push_back(std::string(entry) + " on a handle that is not live");
        last_code_ = ::set_error(1, err);
        return false;
      }
      *object = it->second.object;
    }
    log_.push_back({entry, *object});
    vlx_error_code_t code;
    if (take_failure(*object, entry, &code)) {
      last_code_ = ::set_error(code, err);
      return false;
    }
    if (err) ::set_error(0, err);
    return true;
  }

  bool take_failure(const std::string& object, const std::string& entry, vlx_error_code_t* code) {
    auto it = failures_.find({object, entry});
    if (it == failures_.end() && entry != "destroy") it = failures_.find({object, "*"});
    if (it == failures_.end()) return false;
    *code = it->second.code;
    if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
    return true;
  }

  mutable std::mutex mutex_;
  std::map<key, value> values_;
  std::deque<std::string> texts_;
  std::map<key, std::uint64_t> written_;
  std::map<key, failure> failures_;
  std::map<key, std::string> creators_;
  std::map<key, std::vector<std::string>> iterations_;
  std::map<const void*, std::size_t> positions_;
  std::map<std::string, path_list> paths_;
  std::map<key, path_list> lists_;
  std::map<std::string, op_script> ops_;
  std::map<const void*, handle_info> handles_;
  std::vector<std::unique_ptr<char>> storage_;
  std::vector<call> log_;
  std::vector<std::string> faults_;
  std::vector<std::pair<void*, void*>> compared_;
  vlx_error_code_t last_code_ = 0;
};

}  // namespace vlx_testing
