// vlx-pci-check as a process over a served card: the card's line with its
// firmware from the card's registers, and its PCI Express report.
#include <gtest/gtest.h>

#include <string>

#include "testing/tool_process.h"

namespace {

constexpr char kDirTemplate[] = "/tmp/pci-check-XXXXXX";

class served : public vlx_util_test::served_suite<kDirTemplate> {};

TEST_F(served, the_card_and_its_link) {
  const vlx_util_test::run_result r = vlx_util_test::run_tool(VLX_PCI_CHECK_PATH, *dir_, "-v");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "") << "as the superuser, no warning";
  EXPECT_NE(r.out.find("\nRoot Bridge PCIe "), std::string::npos) << r.out;
  // The card model's default revision 110000 shows as 105900 at 0xd0 and
  // 10000 at 0x120c.
  EXPECT_NE(r.out.find("\n\n      Kelvane 0000:05:00.0 (1005) Firmware 110000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("          Slot Power limit: 25.0W (25000mw)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    Correctable Error(s): None\n"), std::string::npos) << r.out;
}

}  // namespace
