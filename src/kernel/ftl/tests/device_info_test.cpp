// The data device's and its log's info nodes over the FTL bench, made by
// the attach of an exposed device: request and discard figures, the log's
// space figures, which nodes exist and in which order they are made, and
// what a failure to make a directory does.
#include <errno.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/vlx_dev.h"
#include "ftl/vlx_device_info.h"
#include "ftl/vlx_gc.h"
#include "ftl_device.h"
#include "media/tests/info_text.h"
#include "vmk/mem.h"
#include "ftl_rig_test.h"

namespace {

const std::string kDev = "vortel.vlx.vlxnbm0.";

std::vector<std::string> tokens(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string t; in >> t;)
        out.push_back(t);
    return out;
}

// Every leaf path of the info tree, in the tree's order.
std::vector<std::string> all_paths()
{
    kvlx_info_access r{};
    if (info_ioctl_proc(&r, nullptr) != 0)
        return {};
    std::vector<char> buf(r.size + 1);
    r.size = (uint32_t)buf.size();
    if (info_ioctl_proc(&r, buf.data()) != 0)
        return {};
    std::vector<std::string> out;
    for (size_t i = 0; i < r.size;) {
        const std::string p(buf.data() + i);
        // Each path starts with the separator before the root's name.
        if (!p.empty())
            out.push_back(p[0] == '.' ? p.substr(1) : p);
        i += p.size() + 1;
    }
    return out;
}

class DeviceInfoTest : public FtlRigTest<ftlbench::FtlDevice> {
  protected:
    void SetUp() override
    {
        FtlRigTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(0, write(0, sectors(40, 1)));
        ASSERT_EQ(0, detach());
        ASSERT_EQ(0, attach(kAttachExpose));
    }
    static std::string text(const std::string &node) { return mediatest::read_info_text(kDev + node); }
};

TEST_F(DeviceInfoTest, IntervalStatsAreTheChangeSinceTheLastRead)
{
    ASSERT_EQ(0, write(100, sectors(8, 2)));
    std::vector<uint8_t> back;
    ASSERT_EQ(0, read(100, 8, &back));
    const std::vector<std::string> total = tokens(text("request_stats"));
    ASSERT_EQ(total.size(), 8u);
    const std::vector<std::string> first = tokens(text("interval_request_stats"));
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first[6], "8") << "sectors written since the attach";
    EXPECT_EQ(first[2], "8") << "sectors read";
    EXPECT_EQ(first, total) << "the first read counts from zero";
    EXPECT_EQ(text("interval_request_stats"), "0 0 0 0   0 0 0 0\n");
    ASSERT_EQ(0, write(200, sectors(3, 4)));
    EXPECT_EQ(tokens(text("interval_request_stats"))[6], "3");
}

TEST_F(DeviceInfoTest, DiscardFiguresAndPhysicalUsage)
{
    EXPECT_EQ(text("discard.phys_usage"), "40\n");
    ASSERT_EQ(0, trim(0, 10));
    EXPECT_EQ(text("discard.phys_usage"), "30\n");
    kvlx_info_access r{};
    std::strncpy(r.path, (kDev + "discard.sectors").c_str(), sizeof(r.path) - 1);
    r.type = KVLX_INFO_UINT64;
    r.access = KVLX_INFO_READ;
    r.size = 8;
    ASSERT_EQ(0, info_ioctl_proc(&r, nullptr));
    EXPECT_EQ(r.value, dev().trimmed_sectors);
    EXPECT_GE(r.value, 10u);
    // Without a map the usage is not known.
    md_tree *m = dev().map;
    dev().map = nullptr;
    EXPECT_EQ(text("discard.phys_usage"), "Unknown\n");
    dev().map = m;
    EXPECT_EQ(text("data_device"), std::string(vortel_channel_bus_name(ch)) + "\n");
}

TEST_F(DeviceInfoTest, TheLogStatsCarryItsNinePacketFiguresAndTheGroomLine)
{
    const std::string s = text("data.stats");
    const size_t nl = s.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::vector<std::string> f = tokens(s.substr(0, nl));
    ASSERT_EQ(f.size(), 9u) << s;
    EXPECT_EQ(f[0], "0.1");
    EXPECT_EQ(f[1], std::to_string(log_.chain_packets + log_.free_packets));
    EXPECT_EQ(f[3], std::to_string(log_.chain_packets));
    uint64_t valid = 0;
    for (uint32_t i = 0; i < log_.eb_count; i++)
        valid += states_[log_.first_eb + i].valid;
    EXPECT_EQ(f[7], std::to_string(valid));
    EXPECT_GE(valid, 40u);
    char groom[64];
    std::snprintf(groom, sizeof(groom), "groomEB %u state %u flags 0x%x.\n", (unsigned)KVLX_LOAD(&log_.gc->active_groom_eb),
                  (unsigned)VLX_LOG_RUNNING, (unsigned)log_.flags);
    EXPECT_EQ(s.substr(nl + 1), groom);
    EXPECT_EQ(text("data.used_lebs"), std::to_string(log_.chain_count) + "\n");
    EXPECT_EQ(text("data.total_lebs"), std::to_string(log_.chain_count + log_.free_count) + "\n");
    EXPECT_EQ(text("data.stats_static"), std::to_string(log_.data_geom.packet) + " " +
                                             std::to_string(log_.data_geom.payload) + " " +
                                             std::to_string(log_.data_geom.packet - log_.data_geom.payload) + "\n");
}

TEST_F(DeviceInfoTest, NodesAreMadeInOrderAndGoWithTheDetach)
{
    const std::vector<std::string> paths = all_paths();
    auto first = [&](const std::string &prefix) {
        for (size_t i = 0; i < paths.size(); i++)
            if (paths[i].rfind(kDev + prefix, 0) == 0)
                return (long)i;
        return -1L;
    };
    const char *order[] = {"discard.count", "discard.phys_usage", "lrbtree.", "data.used_lebs", "data.groomer.",
                           "scanner.", "data_device", "request_stats", "interval_request_stats"};
    long last = -1;
    for (const char *p : order) {
        const long at = first(p);
        EXPECT_GT(at, last) << p;
        last = at;
    }
    EXPECT_EQ(first("data.ptrim_stats"), -1) << "the log has no persistent trim";
    ASSERT_EQ(0, detach());
    EXPECT_EQ(text("request_stats"), "<missing>");
    for (const std::string &p : all_paths())
        EXPECT_NE(p.rfind("vortel.vlx.", 0), 0u) << p;
}

TEST_F(DeviceInfoTest, OnlyAPersistentTrimLogHasPtrimStats)
{
    kvlx_info_node *parent = nullptr;
    ASSERT_EQ(0, kvlx_info_create_dir(vortel_info_root(), "vlxdi", &parent));
    kvlx_info_node *saved = log_.info_dir;
    log_.info.persistent_trim = 1;
    ASSERT_EQ(0, vlx_log_info_nodes_create(&log_, parent));
    const std::vector<std::string> paths = all_paths();
    bool found = false;
    for (const std::string &p : paths)
        found |= p == "vortel.vlxdi.data.ptrim_stats";
    EXPECT_TRUE(found);
    log_.info.persistent_trim = 0;
    kvlx_info_remove_node(&parent);
    log_.info_dir = saved;
}

TEST_F(DeviceInfoTest, AFailedDiscardDirectoryIsLeftOutButAFailedTreeDirectoryFailsTheWhole)
{
    vlx_device_info_nodes_remove(&dev());
    // Allocations: the device directory, "discard", its four nodes, then
    // "lrbtree".
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 1, 1);
    EXPECT_EQ(0, vlx_device_info_nodes_create(&dev()));
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
    EXPECT_EQ(text("discard.phys_usage"), "<missing>");
    EXPECT_NE(text("request_stats"), "<missing>");
    EXPECT_NE(text("data.stats"), "<missing>");
    vlx_device_info_nodes_remove(&dev());
    EXPECT_EQ(text("request_stats"), "<missing>");

    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 6, 1);
    EXPECT_EQ(-ENOMEM, vlx_device_info_nodes_create(&dev()));
    vmk_sim_mem_inject(VMK_SIM_MEM_FAULT_HEAP_ALLOC, 0, 0);
    EXPECT_EQ(dev().info_dir, nullptr);
    for (const std::string &p : all_paths())
        EXPECT_NE(p.rfind(kDev, 0), 0u) << p;
    // Made again for the detach.
    ASSERT_EQ(0, vlx_device_info_nodes_create(&dev()));
}

} // namespace
