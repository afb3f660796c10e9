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

// A card plugged in with a correctable and a non-fatal error in its device
// status: the first run reports and clears both, the second finds none.
TEST(served_errors, are_reported_then_cleared) {
  const std::string dir = vlx_util_test::make_dir(kDirTemplate);
  {
    vlx_testing::served_host host;
    host.set_card_features("pcie-errors=0x3");
    ASSERT_TRUE(host.start(VLX_HOST_PATH, dir, dir + "/host.log")) << host.log_text();
    vlx_util_test::run_result r = vlx_util_test::run_tool(VLX_PCI_CHECK_PATH, dir, "");
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("        * Correctable Error(s): Detected\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("        * Non-Fatal Error(s): Detected\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("          Clearing Errors\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not cleared"), std::string::npos) << r.out;
    r = vlx_util_test::run_tool(VLX_PCI_CHECK_PATH, dir, "");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Detected"), std::string::npos) << r.out;
  }
  vlx_util_test::remove_dir(dir);
}

}  // namespace
