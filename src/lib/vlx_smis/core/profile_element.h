// One registered profile: its VLX_RegisteredProfile instance and copies of
// the managed elements that conform to it, as they were when the profile
// was registered.
#pragma once

#include <utility>
#include <vector>

#include "cimkit/cimple.h"
#include "vlx_smis/cim_classes.h"

namespace cimple {

class profile_element {
 public:
  // A null element is left out.
  profile_element(Ref<VLX_RegisteredProfile> profile, Ref<CIM_ManagedElement> element)
      : profile_(std::move(profile)) {
    if (element) elements_.push_back(std::move(element));
  }
  void add_element(Ref<CIM_ManagedElement> element) { elements_.push_back(std::move(element)); }

  const Ref<VLX_RegisteredProfile>& profile() const { return profile_; }
  const std::vector<Ref<CIM_ManagedElement>>& elements() const { return elements_; }

 private:
  // Declared first, so released after the elements.
  Ref<VLX_RegisteredProfile> profile_;
  std::vector<Ref<CIM_ManagedElement>> elements_;
};

}  // namespace cimple
