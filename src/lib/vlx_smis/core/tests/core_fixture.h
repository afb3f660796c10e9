// A provider core without managers for the tests that fill its cache
// themselves, and a module's instance set built from the model tests'
// records.
#pragma once

#include <memory>

#include "model_fixture.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace core_test {

class test_core : public cimple::vlx_provider {
 public:
  boost::shared_ptr<vlx::nbm_format> get_format_info(
      const boost::shared_ptr<vlx::nbm_hnd>&) const override {
    return model_test::full_format();
  }
};

// The instance set of a module of that device name, keyed.
inline std::shared_ptr<cimple::Quillon> module(const char* device) {
  auto nbm = model_test::full_nbm();
  nbm->set_device_name(model_test::txt(device));
  auto q = std::make_shared<cimple::Quillon>(model_test::ns, model_test::vendor, model_test::host,
                                             nbm, model_test::full_format(),
                                             model_test::full_adapter(),
                                             cimple::storage_unit_record());
  q->set_key_properties(device, "fioa");
  return q;
}

}  // namespace core_test
