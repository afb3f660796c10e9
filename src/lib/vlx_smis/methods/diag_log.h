// The diagnostic log: the completion and setting records of each diagnostic
// run, with the port diagnosed, oldest first. The log announces a maximum of
// max_entries records and keeps no more: adding one beyond it lets go of the
// oldest. Entries hold counted references, so a record outlives the module
// instances the cache replaces. Changed and read under the provider mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "cimkit/cimple.h"
#include "vlx_smis/cim_classes.h"

namespace cimple {

struct diag_log_entry {
  Ref<VLX_DiagnosticCompletionRecord> completion;
  Ref<VLX_DiagnosticSettingDataRecord> setting;
  Ref<VLX_NubrimPort> port;
};

class diag_log {
 public:
  // What the diagnostic log instance announces as MaxNumberOfRecords.
  static constexpr std::size_t max_entries = 100;

  void add_entry(Ref<VLX_DiagnosticCompletionRecord> completion,
                 Ref<VLX_DiagnosticSettingDataRecord> setting, Ref<VLX_NubrimPort> port);
  std::uint32_t num_entries() const { return static_cast<std::uint32_t>(entries_.size()); }
  // The entry at index (below num_entries), oldest first.
  std::shared_ptr<const diag_log_entry> get_entry(std::uint32_t index) const {
    return entries_[index];
  }
  void clear_entries() { entries_.clear(); }

 private:
  std::deque<std::shared_ptr<const diag_log_entry>> entries_;
};

}  // namespace cimple
