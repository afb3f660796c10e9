// The factory that makes one purveyor for a managed-object type and files it
// in the fabricator's purveyor map, for the types the fabricator wants and
// whose manager exists.
#pragma once

#include <map>
#include <set>

#include <boost/shared_ptr.hpp>

#include "vlx_agent_payload/purveyor/mobj_purveyor.h"
#include "vlx_mgmt/common/generated/enums.h"
#include "vlx_mgmt/common/vortel_data_mgr.h"

namespace vlx {

using mobj_type_set_t = std::set<managed_object_type::enumeration>;
using purveyor_map_t = std::map<managed_object_type::enumeration, mobj_purveyor_ptr>;

class purveyor_factory {
 public:
  // The map belongs to the fabricator, which outlives the factory's use.
  purveyor_factory(boost::shared_ptr<vortel_data_mgr> data_mgr,
                   boost::shared_ptr<const mobj_type_set_t> mobj_types,
                   bool drop_identifying_attrs, purveyor_map_t* purveyors);
  purveyor_factory(const purveyor_factory&) = delete;
  purveyor_factory& operator=(const purveyor_factory&) = delete;
  virtual ~purveyor_factory();

  // Files a purveyor for the type (replacing one filed before), or does
  // nothing.
  virtual void create(managed_object_type::enumeration type) = 0;

 protected:
  const boost::shared_ptr<vortel_data_mgr> data_mgr_;
  const boost::shared_ptr<const mobj_type_set_t> mobj_types_;
  const bool drop_identifying_attrs_;
  purveyor_map_t* const purveyors_;
};

// Makes protobuf purveyors with the transform that the products' lookups
// give for the type (null when none knows it).
class pb_purveyor_factory : public purveyor_factory {
 public:
  using purveyor_factory::purveyor_factory;
  void create(managed_object_type::enumeration type) override;
};

}  // namespace vlx
