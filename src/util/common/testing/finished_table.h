// A device table whose operations have already ended with given records, so
// that a tool's result report can be tested against records the served card
// cannot produce, and a table of such reports; the attach and detach tests
// share them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mzl/handles/testing/fake_handles.h"
#include "tool_common.h"

namespace vlx_util_test {

class finished_table {
 public:
  // One device (/dev/vxc0, /dev/vxc1, ...) per record: its operation ends
  // with the record's code (run quietly), then the record's domain is set.
  explicit finished_table(const std::vector<std::pair<uint32_t, int32_t>> &records)
      : table_(std::make_unique<vlx_util::tool_device_table>()) {
    for (size_t i = 0; i < records.size(); ++i) paths_.push_back("/dev/vxc" + std::to_string(i));
    for (size_t i = 0; i < records.size(); ++i) {
      table_->path[i] = paths_[i].c_str();
      auto *op = new mzl_test::fake_operation;
      op->run_error = records[i].first;
      table_->op[i] = op;
    }
    vlx_util::run_options o;
    o.quiet = true;
    vlx_util::tool_run_operations(*table_, o);
    for (size_t i = 0; i < records.size(); ++i) table_->err[i].domain = records[i].second;
  }

  ~finished_table() {
    for (size_t i = 0; i < paths_.size(); ++i) mzl_destroy(&table_->op[i], nullptr);
  }

  finished_table(const finished_table &) = delete;
  finished_table &operator=(const finished_table &) = delete;

  vlx_util::tool_device_table &table() { return *table_; }

 private:
  std::unique_ptr<vlx_util::tool_device_table> table_;
  std::vector<std::string> paths_;  // the table points into them
};

// A report over the records: its exit code and what it prints.
struct report_case {
  std::vector<std::pair<uint32_t, int32_t>> records;
  int code;
  std::string out, err;
};

// Each case's report, not quiet, as `report(records, quiet, out, err)`
// gives it: the case's exit code and lines.
template <class Report>
void expect_reports(const std::vector<report_case> &cases, Report report) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    std::string out, err;
    EXPECT_EQ(report(c.records, false, out, err), c.code);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace vlx_util_test
