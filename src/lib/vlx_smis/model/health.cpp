// The nine status words, HealthState and HealthLevel of a module from its
// error and warning masks; recomputed from scratch on every refresh.
#include "vlx_smis/model/builders/builder_support.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

using builder_support::put;

namespace {

enum : sint32 { status_unknown = 0, status_ok = 1, status_warning = 2, status_error = 3 };

// Returns string literals, so callers may keep the pointer. A word outside the named ones reads
// "Unknown".
const char* status_text(sint32 word) {
  switch (word) {
    case status_ok: return "OK";
    case status_warning: return "Warning";
    case status_error: return "Error";
    default: return "Unknown";
  }
}

}  // namespace

// Works on the mask copies that updateQuillon stored, not on the record, so it must run after that
// step. The order of the rules is part of the result, because a later match replaces an earlier
// one.
void Quillon::update_health(const nbm_record& /*nbm*/) {
  const uint64 e = current_errors_;
  const uint64 w = current_warnings_;
  // Each word starts at OK again, so a condition that has gone from the masks does not linger from
  // the last refresh.
  for (sint32* word : {&wearout_status_, &writability_status_, &flashback_status_,
                       &temperature_status_, &minimal_mode_status_, &pci_status_,
                       &powerloss_protect_status_, &internal_error_status_, &other_status_})
    *word = status_ok;
  sint32 health = 5;
  sint32 level = 1;
  // Later rules overwrite earlier ones: errors after warnings.
  if (w != 0) {
    // Any warning bit sets this word, including bits that have no rule below, so an unlisted
    // warning still shows somewhere.
    other_status_ = status_warning;
    if (w & 0x100) minimal_mode_status_ = status_warning;
    if (w & 0x1) temperature_status_ = status_warning;
    // The stronger wear-out bit is tested first: with 0x1002 both bits are set and the result is
    // an error at level 3, not a warning at level 2.
    if (w & 0x1000) {
      wearout_status_ = status_error;
      level = 3;
    } else if (w & 0x2) {
      wearout_status_ = status_warning;
      level = 2;
    }
    if (w & 0x4) pci_status_ = status_warning;
    if (w & 0x200) internal_error_status_ = status_warning;
    if (w & 0x8) pci_status_ = status_warning;
    if (w & 0x10) powerloss_protect_status_ = status_warning;
    health = 10;
  }
  if (e != 0) {
    // Any error bit replaces the warning text here and raises the health from 5 or 10 to 20, even
    // if no rule below matches.
    other_status_ = status_error;
    health = 20;
    // The groups that follow assign the health rather than take a maximum, so the last match
    // decides. Errors 0x140 give 25 here and then 30 from the next rule.
    if (e & (0x40 | 0x80)) {
      internal_error_status_ = status_error;
      health = 25;
    }
    if (e & 0x100) {
      flashback_status_ = status_error;
      health = 30;
    }
    if (e & (0x10 | 0x20)) {
      temperature_status_ = status_error;
      health = 25;
    }
    // Of the two writability bits 0x8 wins, giving level 4 against level 3. If neither is set, the
    // level from the wear-out warnings stands.
    if (e & 0x8) {
      writability_status_ = status_error;
      level = 4;
    } else if (e & 0x4) {
      writability_status_ = status_error;
      level = 3;
    }
    // These two rules change a status word but not the health, which stays at 20 unless a rule
    // above raised it.
    if (e & 0x1) internal_error_status_ = status_error;
    if (e & 0x2) pci_status_ = status_error;
  }
  health_state_ = health;
  health_level_ = level;
  // The members above are updated even without instances; each instance is tested separately
  // before it is written. HealthLevel goes to the port alone.
  if (port_) {
    put(port_->HealthState, health);
    put(port_->HealthLevel, level);
  }
  if (logical_ssd_) put(logical_ssd_->HealthState, health);
  if (storage_extent_) put(storage_extent_->HealthState, health);
  if (protocol_endpoint_) put(protocol_endpoint_->HealthState, health);
}

const char* Quillon::wearout_status() const { return status_text(wearout_status_); }
const char* Quillon::writability_status() const { return status_text(writability_status_); }
const char* Quillon::flashback_status() const { return status_text(flashback_status_); }
const char* Quillon::temperature_status() const { return status_text(temperature_status_); }
const char* Quillon::minimal_mode_status() const { return status_text(minimal_mode_status_); }
const char* Quillon::pci_status() const { return status_text(pci_status_); }
const char* Quillon::powerloss_protect_status() const {
  return status_text(powerloss_protect_status_);
}
const char* Quillon::internal_error_status() const { return status_text(internal_error_status_); }
const char* Quillon::other_status() const { return status_text(other_status_); }

}  // namespace cimple
