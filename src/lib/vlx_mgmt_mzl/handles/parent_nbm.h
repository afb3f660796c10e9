// The flash module an object belongs to: a base of the handles of storage
// units and flash-module relations. Its owner writes parent_nbm_ once, right
// after making the handle and before its first refresh; nothing else changes
// it.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

namespace vlx {

class parent_nbm {
 public:
  virtual ~parent_nbm() = default;

  // A set pointer counts, also one to an empty text.
  virtual bool has_parent_nbm() const { return static_cast<bool>(parent_nbm_); }
  virtual boost::shared_ptr<const std::string> get_parent_nbm() const { return parent_nbm_; }

  boost::shared_ptr<const std::string> parent_nbm_;
};

}  // namespace vlx
