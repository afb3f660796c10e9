// Shared pieces of the operation handles' tests: the attach and detach
// handles described once as traits, so that one table runs over both, and a
// fixture making handles of one scripted library operation each on a bare
// module current command.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "handle_test_support.h"
#include "vlx_mgmt_mzl/nbm/nbm_current_command.h"
#include "vlx_mgmt_mzl/nbm_attach/nbm_attach_hnd.h"
#include "vlx_mgmt_mzl/nbm_detach/nbm_detach_hnd.h"
#include "vlx_mgmt_mzl/nbm_format/nbm_format_hnd.h"

namespace op_test {

using vlx::operation_status;
using vlx::operation_type;

struct attach_traits {
  using hnd = vlx::nbm_attach_hnd;
  using record = vlx::nbm_attach_priv;
  static constexpr const char* kind = "nbm_attach";
  static constexpr operation_type::enumeration op = operation_type::ATTACH_NBM;
  static constexpr operation_type::enumeration other_op = operation_type::DETACH_NBM;
  static constexpr const char* phase = "Attaching";
  static const vlx::const_string_ptr_t& phase_object() { return hnd::OP_PHASE_ATTACHING; }
  // Whether the handle reads parameters back once the operation stopped,
  // and the first presence question of that read.
  static constexpr bool reads_back = true;
  static constexpr const char* readback_probe = "nbm_attach_has_scan_mode";
};

struct detach_traits {
  using hnd = vlx::nbm_detach_hnd;
  using record = vlx::nbm_detach_priv;
  static constexpr const char* kind = "nbm_detach";
  static constexpr operation_type::enumeration op = operation_type::DETACH_NBM;
  static constexpr operation_type::enumeration other_op = operation_type::ATTACH_NBM;
  static constexpr const char* phase = "Detaching";
  static const vlx::const_string_ptr_t& phase_object() { return hnd::OP_PHASE_DETACHING; }
  static constexpr bool reads_back = false;
  static constexpr const char* readback_probe = "";
};

struct format_traits {
  using hnd = vlx::nbm_format_hnd;
  using record = vlx::nbm_format_priv;
  static constexpr const char* kind = "nbm_format";
  static constexpr operation_type::enumeration op = operation_type::FORMAT_NBM;
  static constexpr operation_type::enumeration other_op = operation_type::ATTACH_NBM;
  static constexpr const char* phase = "Formatting";
  static const vlx::const_string_ptr_t& phase_object() { return hnd::OP_PHASE_FORMATTING; }
  static constexpr bool reads_back = true;
  static constexpr const char* readback_probe = "nbm_format_has_atomic_writes_available";
};

// The message the error tables give a code.
inline std::string message_of(vlx_error_code_t code) {
  vlx_error_t e{};
  set_error(code, &e);
  return e.message;
}

class op_fixture : public handle_test::handle_fixture {
 protected:
  void SetUp() override {
    handle_fixture::SetUp();
    for (const char* name : {"nbm_attach_hnd_gen", "nbm_detach_hnd_gen", "nbm_format_hnd_gen"}) {
      vlx::vlx_logger l = vlx::get_logger(name);
      l->removeAllAppenders();
      l->addAppender(capture_);
      l->setLevel(log4cxx::Level::getDebug());
      loggers_.push_back(l);
    }
    parent_ = boost::make_shared<vlx::nbm_current_command>();
  }
  void release_handles() override { held_.clear(); }

  // A handle of a new library operation named `object`, parent "nbm-1" as
  // its manager sets it. Kept until the end of the test.
  template <class H>
  boost::shared_ptr<H> make(const std::string& object, const std::string& uuid, bool sub = false,
                            boost::shared_ptr<vlx::nbm_current_command> parent = {}) {
    auto h = boost::make_shared<H>(api_, text(uuid), api_->make_handle(object),
                                   parent ? parent : parent_, sub);
    h->set_op_parent_obj(text("nbm-1"));
    held_.push_back(h);
    return h;
  }
  // Lets the test's own reference go (the handle dies when no one else holds it).
  template <class H>
  void drop(boost::shared_ptr<H>& h) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->get() == h.get()) {
        held_.erase(it);
        break;
      }
    }
    h.reset();
  }

  vlx::nbm_current_command::state parent() const { return parent_->read_current_command(); }

  boost::shared_ptr<vlx::nbm_current_command> parent_;
  std::vector<boost::shared_ptr<vlx::op_hnd_base>> held_;
};

}  // namespace op_test
