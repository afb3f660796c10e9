// Configuration table: listing, get and set with their limits, and the
// module parameters behind the entries.
#include <atomic>
#include <map>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "driver_fixture.h"
#include "platform/kvlx_config.h"
#include "vmk/vmkapi.h"

namespace {

class Config : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    ASSERT_EQ(load(), 0);
  }
  static std::unique_ptr<vlxcfg_item> get(const char *key, int *rc) {
    auto it = std::make_unique<vlxcfg_item>();
    std::memset(it.get(), 0, sizeof *it);
    std::strncpy(it->key, key, sizeof it->key - 1);
    *rc = vlxcfg_get(it.get());
    return it;
  }
  static int set_int(const char *key, int32_t v, uint64_t tag = 0) {
    auto r = std::make_unique<vlxcfg_set_rec>();
    std::memset(r.get(), 0, sizeof *r);
    std::strncpy(r->key, key, sizeof r->key - 1);
    r->value.i = v;
    r->set_tag = tag;
    return vlxcfg_set(r.get());
  }
  static int set_str(const char *key, const std::string &v) {
    auto r = std::make_unique<vlxcfg_set_rec>();
    std::memset(r.get(), 0, sizeof *r);
    std::strncpy(r->key, key, sizeof r->key - 1);
    std::memcpy(r->value.s, v.data(), std::min(v.size(), sizeof r->value.s));
    return vlxcfg_set(r.get());
  }
};

TEST_F(Config, IntegerBoundsAreInclusive) {
  struct {
    int32_t v;
    int rc;
  } cases[] = {{15, -13}, {16, 0}, {128, 0}, {129, -13}, {-1, -13}};
  for (auto &c : cases) {
    read_pipe_depth = 32;
    EXPECT_EQ(set_int("READ_PIPE_DEPTH", c.v), c.rc) << c.v;
    EXPECT_EQ(read_pipe_depth, c.rc == 0 ? c.v : 32) << c.v;
  }
}

TEST_F(Config, ReadOnlyEntryRefusesButRecordsTheTag) {
  EXPECT_EQ(set_int("LOG_SCAN_YIELD_INTERVAL_MSECS", 5, 0xABCDEF0123ull), -13);
  int rc;
  auto it = get("LOG_SCAN_YIELD_INTERVAL_MSECS", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(it->set_tag, 0xABCDEF0123ull);
  EXPECT_EQ(it->read_only, 1);
  EXPECT_EQ(it->value.i, 2000);  // a constant: the default stands in for the value
  EXPECT_STREQ(it->name, "log_scan_yield_interval_ms");
}

TEST_F(Config, GetByKeyGivesDefaultAndValueInForce) {
  int rc;
  get("strict_sync", &rc);
  EXPECT_EQ(rc, -25);  // the name is not a key
  strict_sync = 1;
  auto it = get("STRICT_SYNC", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(it->default_value.i, -1);
  EXPECT_EQ(it->value.i, 1);
  EXPECT_EQ(it->min, -1);
  EXPECT_EQ(it->max, 1);
  EXPECT_EQ(it->present, 1);
  EXPECT_EQ(it->type, 0);
  EXPECT_STREQ(it->description,
               "Force strict write flushing on early non-powercut safe cards. (1=enable, 0=disable, "
               "-1=auto) Do not change for newer cards.");
}

TEST_F(Config, LongDescriptionIsCutToTheRecordField) {
  int rc;
  auto it = get("AUTO_ATTACH", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(std::strlen(it->description), 255u);
  EXPECT_EQ(std::strncmp(it->description, "Automatically attach drive during driver initialization", 55), 0);
}

TEST_F(Config, UnterminatedKeyMatchesNothing) {
  auto it = std::make_unique<vlxcfg_item>();
  std::memset(it->key, 'A', sizeof it->key);  // no NUL in the field
  std::memcpy(it->key, "STRICT_SYNC", 11);
  EXPECT_EQ(vlxcfg_get(it.get()), -25);
  auto r = std::make_unique<vlxcfg_set_rec>();
  std::memset(r.get(), 'B', sizeof *r);
  EXPECT_EQ(vlxcfg_set(r.get()), -25);
}

TEST_F(Config, StringLengthLimit) {
  EXPECT_EQ(set_str("EXCLUDE_DEVICES", std::string(4223, 'x')), 0);
  EXPECT_EQ(std::strlen(exclude_devices), 4223u);
  EXPECT_EQ(set_str("EXCLUDE_DEVICES", std::string(4224, 'y')), -13);
  EXPECT_EQ(exclude_devices[0], 'x');  // unchanged
  EXPECT_EQ(set_str("EXCLUDE_DEVICES", "0000:01:00.0"), 0);
  int rc;
  auto it = get("EXCLUDE_DEVICES", &rc);
  EXPECT_STREQ(it->value.s, "0000:01:00.0");
  EXPECT_EQ(it->value.s[13], 0);  // the rest of the old value is gone
  EXPECT_EQ(it->type, 2);
}

TEST_F(Config, ConcurrentReaderNeverSeesAStringHalfWritten) {
  const std::string a(4000, 'a'), b(3000, 'b');
  std::atomic<bool> stop{false};
  ASSERT_EQ(set_str("VLX_AFFINITY", a), 0);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) set_str("VLX_AFFINITY", i % 2 ? a : b);
  });
  int bad = 0;
  for (int i = 0; i < 2000; ++i) {
    int rc;
    auto it = get("VLX_AFFINITY", &rc);
    std::string v = it->value.s;
    if (!(v == a || v == b)) ++bad;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(Config, EnumerationListsEveryKeyInTableOrder) {
  uint32_t count = 0, bytes = 0;
  ASSERT_EQ(vlxcfg_enum_get_size(&count, &bytes), 0);
  EXPECT_EQ(count, 56u);
  EXPECT_EQ(bytes, 4536u);
  EXPECT_EQ(vlxcfg_enumerate(&bytes, nullptr), -12);
  std::string buf(4536, '\xEE');
  uint32_t used = 0;
  ASSERT_EQ(vlxcfg_enumerate(&used, buf.data()), 0);
  std::vector<std::string> keys;
  for (size_t p = 0; p < used; p += keys.back().size() + 1) keys.emplace_back(buf.data() + p);
  ASSERT_EQ(keys.size(), 56u);
  EXPECT_EQ(keys.front(), "STRICT_SYNC");
  EXPECT_EQ(keys[42], "KELVANE_NUM_REQUEST_STRUCTURES");
  EXPECT_EQ(keys.back(), "KVLX_SCSI_QUEUE_DEPTH");
  EXPECT_EQ(buf[used], '\0');  // the extra NUL ending the list
  EXPECT_EQ(buf[4535], '\0');  // the whole buffer was cleared
}

TEST_F(Config, ModuleParametersBackTheirEntries) {
  // 45 entries are backed by the parameter of the same name; the other four
  // parameters have no entry.
  int backed = 0, extra = 0;
  for (size_t i = 0; i < vlx_module_nparams; ++i) {
    const vmk_ModuleParam &p = vlx_module_params[i];
    bool found = false;
    uint32_t n = 0, bytes = 0;
    vlxcfg_enum_get_size(&n, &bytes);
    std::string buf(bytes, 0);
    uint32_t used = 0;
    vlxcfg_enumerate(&used, buf.data());
    for (size_t off = 0; off < used; off += std::strlen(buf.data() + off) + 1) {
      int rc;
      auto it = get(buf.data() + off, &rc);
      if (std::strcmp(it->name, p.name) == 0) {
        found = true;
        if (p.type == VMK_PARAM_INT) {
          EXPECT_EQ(*static_cast<int *>(p.addr), it->default_value.i) << p.name;
        }
        EXPECT_EQ(std::string(p.description).substr(0, 255), it->description) << p.name;
      }
    }
    (found ? backed : extra)++;
  }
  EXPECT_EQ(backed, 45);
  EXPECT_EQ(extra, 4);
}

TEST_F(Config, SetChangesTheVariableAtOnceAndFreedTableRefusesEverything) {
  EXPECT_EQ(set_int("KVLX_SCSI_QUEUE_DEPTH", 64), 0);
  EXPECT_EQ(scsi_queue_depth, 64);
  EXPECT_EQ(set_int("NO_SUCH_KEY", 1), -25);
  vlx_config_table_free();
  EXPECT_EQ(vlxcfg_entry_count(), 0u);
  EXPECT_EQ(set_int("KVLX_SCSI_QUEUE_DEPTH", 64), -25);
  int rc;
  get("KVLX_SCSI_QUEUE_DEPTH", &rc);
  EXPECT_EQ(rc, -25);
  // Rebuilding works (and unload frees it again).
  EXPECT_EQ(vlx_config_table_init(), 0);
  EXPECT_EQ(vlxcfg_entry_count(), 56u);
}

// The table as administrators know it, written out independently of the
// list the driver is built from: a slip in a key, a bound or a text there
// shows here.
struct pinned_row {
  const char *key, *name;
  int32_t type, def, min, max, read_only;
  char backing;  // 'P' module parameter, 'V' internal variable, 'C' constant
};
const pinned_row kTable[56] = {
    {"STRICT_SYNC", "strict_sync", 0, -1, -1, 1, 0, 'P'},
    {"PORT_SUPPORTS_PCI_NUMA_INFO", "port_supports_pci_numa_info", 0, 1, 0, 1, 1, 'C'},
    {"DISABLE_MSIX", "disable_msix", 0, 0, 0, 1, 0, 'P'},
    {"BYPASS_ECC", "bypass_ecc", 0, 0, 0, 1, 0, 'P'},
    {"PORT_SUPPORTS_NUMA_NODE_OVERRIDE", "port_supports_numa_node_override", 0, 1, 0, 1, 1, 'C'},
    {"GROOMER_LOW_WATER_DELTA_HPCNT", "groomer_low_water_delta_hpcnt", 0, 1, 1, 10000, 0, 'P'},
    {"DISABLE_SCANNER", "disable_scanner", 0, 0, 0, 1, 0, 'P'},
    {"KELVANE_USE_COMMAND_TIMEOUTS", "use_command_timeouts", 0, 1, 0, 1, 0, 'P'},
    {"BACKGROUND_ATTACH", "background_attach", 0, 1, 0, 1, 0, 'P'},
    {"USE_LARGE_PCIE_RX_BUFFER", "use_large_pcie_rx_buffer", 0, 0, 0, 1, 0, 'P'},
    {"FORCE_ENABLE_PCIE_DEVICE_CONTROL_FIX", "force_enable_pcie_device_control_fix", 0, 0, 0, 1, 0, 'V'},
    {"RSORT_MEMORY_LIMIT_MiB", "rsort_memory_limit_MiB", 0, 0, 0, 100000, 0, 'P'},
    {"VLX_AFFINITY", "vlx_affinity", 2, 0, 0, 100000, 0, 'V'},
    {"KELVANE_THROTTLE_CAPACITY_WARNING_THRESHOLD", "capacity_warning_threshold", 0, 1000, 0, 9900, 0, 'P'},
    {"VLX_SCSI_UNMAP_SUPPORTED", "enable_unmap", 0, 0, 0, 1, 0, 'P'},
    {"PORT_SUPPORTS_NUMA_NODE_CACHE_ALLOCATIONS", "port_supports_numa_node_cache_allocations", 0, 1, 0, 1, 0, 'V'},
    {"LOG_SCAN_YIELD_INTERVAL_MSECS", "log_scan_yield_interval_ms", 0, 2000, 0, 2147483647, 1, 'C'},
    {"VLX_QOS_ENABLE", "vlx_qos_enable", 0, 0, 0, 1, 0, 'P'},
    {"VLX_DEV_WAIT_TIMEOUT_SECS", "vlx_dev_wait_timeout_secs", 0, 30, 0, 2147483647, 0, 'P'},
    {"KELVANE_LOAD_EB_MAP", "kelvane_load_eb_map", 0, 1, 0, 1, 0, 'P'},
    {"USE_NEW_IO_SCHED", "use_new_io_sched", 0, 1, 0, 1, 0, 'P'},
    {"GROOMER_HIGH_WATER_DELTA_HPCNT", "groomer_high_water_delta_hpcnt", 0, 160, 1, 10000, 0, 'P'},
    {"PREALLOCATE_MB", "preallocate_mb", 0, 0, 0, 2147483647, 0, 'P'},
    {"EXCLUDE_DEVICES", "exclude_devices", 2, 0, 0, 2147483647, 0, 'P'},
    {"PORT_SUPPORTS_USER_PAGES", "port_supports_user_pages", 0, 0, 0, 1, 1, 'C'},
    {"PARALLEL_ATTACH", "parallel_attach", 0, 1, 0, 1, 0, 'P'},
    {"ENABLE_ECC", "enable_ecc", 0, 1, 0, 1, 0, 'P'},
    {"RMAP_MEMORY_LIMIT_MiB", "rmap_memory_limit_MiB", 0, 3100, 0, 100000, 0, 'P'},
    {"EXPECTED_IO_SIZE", "expected_io_size", 0, 0, 0, 2147483647, 0, 'P'},
    {"KELVANE_TINTR_HW_WAIT", "tintr_hw_wait", 0, 0, 0, 255, 0, 'P'},
    {"KELVANE_LOAD_MIDPROM", "kelvane_load_midprom", 0, 1, 0, 1, 0, 'P'},
    {"AUTO_ATTACH_CACHE", "auto_attach_cache", 0, 1, 0, 1, 0, 'P'},
    {"RETIRE_ON_PSUB", "retire_on_psub", 0, 1, 0, 1, 0, 'P'},
    {"USE_MODULES", "use_modules", 0, -1, -1, 3, 0, 'P'},
    {"VLX_GROOM_HARDER_THRESHOLD", "groom_harder_threshold", 0, 5, 0, 98, 0, 'P'},
    {"KELVANE_MAKE_ASSERT_NONFATAL", "make_assert_nonfatal", 0, 0, 0, 1, 0, 'P'},
    {"PORT_SUPPORTS_SGLIST_COPY", "port_supports_sglist_copy", 0, 0, 0, 1, 1, 'C'},
    {"ENABLE_DISCARD", "enable_discard", 0, 1, 0, 1, 0, 'P'},
    {"MAX_MD_BLOCKS_PER_DEVICE", "max_md_blocks_per_device", 0, 0, 0, 1, 0, 'P'},
    {"ENABLE_PCIE_DEVICE_CONTROL_FIX", "enable_pcie_device_control_fix", 0, 1, 0, 1, 0, 'V'},
    {"VLX_FORCE_SOFT_ECC", "force_soft_ecc", 0, 0, 0, 1, 0, 'P'},
    {"PORT_SUPPORTS_PER_CPU", "port_supports_per_cpu", 0, 0, 0, 1, 1, 'C'},
    {"KELVANE_NUM_REQUEST_STRUCTURES", "max_requests", 0, 5000, 1024, 16384, 0, 'P'},
    {"PCIe_GLOBAL_SLOT_POWER_LIMIT", "global_slot_power_limit_mw", 0, 24750, 10000, 99999, 0, 'P'},
    {"READ_PIPE_DEPTH", "read_pipe_depth", 0, 32, 16, 128, 0, 'P'},
    {"FORCE_MINIMAL_MODE", "force_minimal_mode", 0, 0, 0, 1, 0, 'P'},
    {"AUTO_ATTACH", "auto_attach", 0, 1, 0, 2, 0, 'P'},
    {"VLX_EXTERNAL_POWER_OVERRIDE", "external_power_override", 2, 0, 0, 2, 0, 'P'},
    {"COMPACTION_TIMEOUT_MS", "compaction_timeout_ms", 0, 600000, 0, 2147483647, 0, 'P'},
    {"GROOMER_DISABLE", "disable_groomer", 0, 0, 0, 1, 0, 'P'},
    {"INCLUDE_DEVICES", "include_devices", 2, 0, 0, 1, 0, 'P'},
    {"VLX_PREALLOCATE_MEMORY", "preallocate_memory", 2, 0, 0, 1, 0, 'P'},
    {"VLX_DEV_BLK_OPTIMAL_BLK_SIZE", "vlx_dev_optimal_blk_size", 0, 32768, 0, 2147483647, 0, 'P'},
    {"KELVANE_MAX_EBMAP_PROBE", "kelvane_max_ebmap_probe", 0, 100, 0, 2147483647, 1, 'C'},
    {"DISABLE_MSI", "disable_msi", 0, 0, 0, 1, 0, 'P'},
    {"KVLX_SCSI_QUEUE_DEPTH", "scsi_queue_depth", 0, 256, 1, 1024, 0, 'P'},
};

const std::map<std::string, std::string> kDescriptions = {
    {"strict_sync",
     "Force strict write flushing on early non-powercut safe cards. (1=enable, "
     "0=disable, -1=auto) Do not change for newer cards."},
    {"groomer_low_water_delta_hpcnt",
     "The proportion of logical space free over the runway that represents 'the wall'"},
    {"groomer_high_water_delta_hpcnt",
     "The proportion of logical space over the low watermark where grooming starts "
     "(in ten-thousandths)"},
    {"use_command_timeouts", "Use the command timeout registers"},
    {"background_attach", "Disable auto-attach wait; VMware hypervisor OS's only"},
    {"use_large_pcie_rx_buffer",
     "If true, use 1024 byte PCIe rx buffer. This improves performance but causes "
     "NMIs on some specific hardware."},
    {"force_enable_pcie_device_control_fix",
     "Force setting PCIe device control register bits to prevent hang on device "
     "disable."},
    {"enable_pcie_device_control_fix",
     "Sets PCIe device control register bits to prevent hang on device disable "
     "non-Windows 7/2008 OS's."},
    {"rsort_memory_limit_MiB", "Memory limit in MiBytes for rsort rescan."},
    {"rmap_memory_limit_MiB", "Memory limit in MiBytes for rmap rescan."},
    {"vlx_affinity", "Set up affinity options"},
    {"port_supports_numa_node_cache_allocations",
     "Allows allocation of NUMA node cache memory for requests."},
    {"capacity_warning_threshold",
     "If the reserve space is below this threshold (in hundredths of percent), "
     "warnings will be issued."},
    {"enable_unmap", "Enable UNMAP support."},
    {"log_scan_yield_interval_ms",
     "Yield CPU at least once every specified interval while scanning the log."},
    {"kelvane_max_ebmap_probe", "Maximum number of erase blocks to search for the LEB map."},
    {"vlx_dev_wait_timeout_secs", "Number of seconds to wait for device file creation before continuing."},
    {"preallocate_mb",
     "The megabyte limit for VLX_PREALLOCATE_MEMORY. This will prevent the driver "
     "from potentially using all of the system's non-paged memory."},
    {"preallocate_memory", "Causes the driver to pre-allocate the RAM it needs"},
    {"exclude_devices",
     "List of cards to exclude from driver initialization (comma separated list of "
     "<domain>:<bus>:<slot>.<func>)"},
    {"include_devices",
     "Whitelist of cards to include in driver initialization (comma separated list of "
     "<domain>:<bus>:<slot>.<func>)"},
    {"expected_io_size", "Timeout for data log compaction while shutting down."},
    {"compaction_timeout_ms", "Timeout in ms for data log compaction while shutting down."},
    {"kelvane_load_midprom", "Load the midprom"},
    {"auto_attach_cache",
     "Controls Ostrell behavior after an unclean shutdown: 0 = disable (cache is "
     "discarded and manual rebinding is necessary), 1 = enable (default)."},
    {"use_modules", "Number of NAND modules to use"},
    {"force_soft_ecc", "Forces software ECC in all cases"},
    {"max_requests", "How many requests pending in kelvane"},
    {"global_slot_power_limit_mw",
     "Global PCIe slot power limit in milliwatts. Performance will be throttled to "
     "not exceed this limit in any PCIe slot."},
    {"read_pipe_depth", "Max number of read requests outstanding in hardware."},
    {"auto_attach",
     "Automatically attach drive during driver initialization: 0 = disable attach, 1 "
     "= enable attach (default). Note for Windows only: The driver will only attach "
     "if there was a clean shutdown, otherwise the vlxchkdrv utility will perform the "
     "full scan attach, 2 = Windows only: Forces the driver to do a full rescan (if "
     "needed)."},
    {"external_power_override",
     "Override external power requirement on boards that normally require it. "
     "(comma-separated list of adapter serial numbers)"},
    {"vlx_dev_optimal_blk_size", "Optimal block size hint for the linux block layer."},
    {"scsi_queue_depth", "The queue depth that is advertised to the OS SCSI interface."},
    {"disable_msix", "N/A"},
    {"bypass_ecc", "N/A"},
    {"use_new_io_sched", "N/A"},
    {"enable_ecc", "N/A"},
    {"tintr_hw_wait", "N/A"},
    {"force_minimal_mode", "N/A"},
    {"disable_msi", "N/A"},
    {"disable_scanner", "For use only under the direction of Customer Support."},
    {"vlx_qos_enable", "For use only under the direction of Customer Support."},
    {"kelvane_load_eb_map", "For use only under the direction of Customer Support."},
    {"parallel_attach", "For use only under the direction of Customer Support."},
    {"retire_on_psub", "For use only under the direction of Customer Support."},
    {"groom_harder_threshold", "For use only under the direction of Customer Support."},
    {"make_assert_nonfatal", "For use only under the direction of Customer Support."},
    {"enable_discard", "For use only under the direction of Customer Support."},
    {"max_md_blocks_per_device", "For use only under the direction of Customer Support."},
    {"disable_groomer", "For use only under the direction of Customer Support."},
    {"port_supports_pci_numa_info", "Internal"},
    {"port_supports_numa_node_override", "Internal"},
    {"port_supports_user_pages", "Internal"},
    {"port_supports_sglist_copy", "Internal"},
    {"port_supports_per_cpu", "Internal"},
};

TEST_F(Config, EveryEntryMatchesThePublishedTable) {
  ASSERT_EQ(kDescriptions.size(), 56u);
  uint32_t count = 0, bytes = 0;
  ASSERT_EQ(vlxcfg_enum_get_size(&count, &bytes), 0);
  ASSERT_EQ(count, 56u);
  std::string buf(bytes, 0);
  uint32_t used = 0;
  ASSERT_EQ(vlxcfg_enumerate(&used, buf.data()), 0);
  size_t off = 0;
  for (const pinned_row &r : kTable) {
    SCOPED_TRACE(r.key);
    ASSERT_LT(off, used);
    EXPECT_STREQ(buf.data() + off, r.key);  // table order
    off += std::strlen(buf.data() + off) + 1;
    int rc;
    auto it = get(r.key, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(it->name, r.name);
    EXPECT_EQ(it->type, r.type);
    EXPECT_EQ(it->min, r.min);
    EXPECT_EQ(it->max, r.max);
    EXPECT_EQ(it->read_only, r.read_only);
    EXPECT_EQ(it->present, 1);
    if (r.type == 0) {
      EXPECT_EQ(it->default_value.i, r.def);
      EXPECT_EQ(it->value.i, r.def);  // a fresh load: every value at its default
    } else {
      EXPECT_STREQ(it->default_value.s, "");
      EXPECT_STREQ(it->value.s, "");
    }
    auto d = kDescriptions.find(r.name);
    ASSERT_NE(d, kDescriptions.end());
    EXPECT_EQ(it->description, d->second.substr(0, 255));
    // Backing: a module parameter of the same name, with the same text and
    // default, exactly for the entries marked so.
    const vmk_ModuleParam *p = nullptr;
    for (size_t i = 0; i < vlx_module_nparams; ++i)
      if (std::strcmp(vlx_module_params[i].name, r.name) == 0) p = &vlx_module_params[i];
    EXPECT_EQ(p != nullptr, r.backing == 'P');
    if (p) {
      EXPECT_STREQ(p->description, d->second.c_str());
      EXPECT_EQ(p->type, r.type == 0 ? VMK_PARAM_INT : VMK_PARAM_STRING);
      if (r.type == 0) EXPECT_EQ(*static_cast<int *>(p->addr), r.def);
      else EXPECT_EQ(p->size, 4224u);
    }
    // A constant refuses every set; a variable or parameter takes its default back.
    if (r.backing == 'C') {
      EXPECT_EQ(set_int(r.key, r.def), -13);
    } else if (!r.read_only && r.type == 0) {
      EXPECT_EQ(set_int(r.key, r.def), 0);
    }
  }
  EXPECT_EQ(off, used);
}

TEST_F(Config, ParametersWithoutAnEntry) {
  struct {
    const char *name;
    int def;
    const char *desc;
  } extra[] = {
      {"use_workqueue", 3, nullptr},
      {"numa_node_forced_local", 0, "Only schedule vlx-wq completion threads for use on NUMA node local to vxc-worker"},
      {"heap_initial", 102400, "Initial heap size allocated for the driver."},
      {"heap_max", 536870912, "Maximum attainable heap size for the driver."},
  };
  ASSERT_EQ(vlx_module_nparams, 49u);
  for (auto &e : extra) {
    SCOPED_TRACE(e.name);
    const vmk_ModuleParam *p = nullptr;
    for (size_t i = 0; i < vlx_module_nparams; ++i)
      if (std::strcmp(vlx_module_params[i].name, e.name) == 0) p = &vlx_module_params[i];
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, VMK_PARAM_INT);
    EXPECT_EQ(p->size, sizeof(int));
    if (e.desc) {
      EXPECT_STREQ(p->description, e.desc);
    } else {
      EXPECT_EQ(p->description, nullptr);
    }
    for (const pinned_row &r : kTable) EXPECT_STRNE(r.name, e.name);
  }
  // The sizing parameters keep their built-in defaults until the glue runs;
  // after a fresh parameter reset they are back to them.
  vlx_module_params_reset();
  EXPECT_EQ(use_workqueue, 3);
  EXPECT_EQ(numa_node_forced_local, 0);
  EXPECT_EQ(heap_initial, 102400);
  EXPECT_EQ(heap_max, 536870912);
  // Exactly four parameters are strings.
  std::vector<std::string> strings;
  for (size_t i = 0; i < vlx_module_nparams; ++i)
    if (vlx_module_params[i].type == VMK_PARAM_STRING) strings.emplace_back(vlx_module_params[i].name);
  std::sort(strings.begin(), strings.end());
  EXPECT_EQ(strings, (std::vector<std::string>{"exclude_devices", "external_power_override", "include_devices",
                                                "preallocate_memory"}));
}

}  // namespace
