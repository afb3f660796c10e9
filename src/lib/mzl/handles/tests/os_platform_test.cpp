// The host and cluster handles over their platform objects: the generic
// host form of this system, the Linux forms over recorded cluster-tool
// output and a memory-information file, and the handles' fetch-once rules
// over counting fakes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "mzl/handles/mzl_os_storage.h"
#include "os_fakes.h"
#include "vlx/testing/fake_driver.h"

namespace mzl_test {
namespace {

using mzl::host_handle_platform;

// The buffer has one byte more than gethostname may fill and starts zeroed, so the text ends in a
// 0 even when a long name is cut at 128 characters. The call's result is not looked at; if nothing
// was written the answer is an empty string.
std::string host_name() {
  char buf[129] = {};
  gethostname(buf, 128);
  return buf;
}

// Generic host form.

TEST(generic_host, every_fetch_answers_15_and_provides_nothing) {
  mzl::host_handle_generic p;
  for (uint32_t v = 0; v < mzl::HOST_VALUE_COUNT; ++v) {
    vlx_error_t err{};
    EXPECT_EQ(p.fetch(v, &err), 15u) << v;
    // The code comes back twice, as the return value and in the record, and the two must agree for
    // each value number.
    EXPECT_EQ(err.code, 15) << v;
    EXPECT_STREQ(err.message, "Not supported on current OS.");
  }
  EXPECT_EQ(p.fetched, 0u);
  EXPECT_EQ(p.available, 0u);
  vlx_error_t err{};
  // Setting is refused with 5, not with the 15 of a fetch, so a caller can tell a value that
  // cannot be set from one this system cannot supply.
  EXPECT_EQ(p.set(mzl::HOST_TRIM_ENABLED, true, &err), 5u);
}

class host_api : public platform_fixture {};

// Every host attribute but driver_loaded is asked of the platform; on this
// system's generic form each answers 0 with 15, and so does every later read.
TEST_F(host_api, generic_host_attributes_answer_0_with_15) {
  // With no factory installed the handle code falls back to the platform form of the running
  // system, so the fakes of the fixture play no part in this test.
  mzl::set_platform_factory(nullptr);
  mzl_handle_t host = nullptr;
  // The record starts with recognisable contents, so the 0 checked below proves that a successful
  // create writes the record rather than leaving it alone.
  vlx_error_t err = sentinel();
  ASSERT_EQ(mzl_host_create(&host, &err), 0u);
  EXPECT_EQ(err.code, 0);
  ASSERT_NE(host, nullptr);
  struct getter {
    const char *name;
    uint64_t (*read)(mzl_handle_t, vlx_error_t *);
  };
  // The getters that return a narrower type are wrapped in captureless lambdas, which widen the
  // result to uint64_t and convert to a plain function pointer. The memory getters already have
  // that signature and go in directly.
  const getter getters[] = {
      {"trim_enabled", [](mzl_handle_t h, vlx_error_t *e) -> uint64_t { return mzl_trim_enabled(h, e); }},
      {"os_trim_supported", [](mzl_handle_t h, vlx_error_t *e) -> uint64_t { return mzl_os_trim_supported(h, e); }},
      {"is_cluster_master", [](mzl_handle_t h, vlx_error_t *e) -> uint64_t { return mzl_is_cluster_master(h, e); }},
      {"ram_total_physical_bytes", mzl_ram_total_physical_bytes},
      {"ram_available_physical_bytes", mzl_ram_available_physical_bytes},
      {"ram_total_virtual_bytes", mzl_ram_total_virtual_bytes},
      {"ram_available_virtual_bytes", mzl_ram_available_virtual_bytes},
      {"ram_available_kernel_bytes", mzl_ram_available_kernel_bytes},
  };
  // The first round takes the answers from the platform and the second reads what the handle has
  // remembered; both must give the same code and text.
  for (int round = 0; round < 2; ++round) {
    for (const auto &g : getters) {
      // Without a fresh record for each getter, the 15 left by the one before would satisfy the
      // check for a getter that wrote nothing.
      err = sentinel();
      EXPECT_EQ(g.read(host, &err), 0u) << g.name;
      EXPECT_EQ(err.code, 15) << g.name << " round " << round;
      EXPECT_STREQ(err.message, "Not supported on current OS.") << g.name;
    }
  }
  err = sentinel();
  // The presence test reports the reason as well: it answers false and also puts 15 in the record.
  EXPECT_FALSE(mzl_has_ram_total_physical_bytes(host, &err));
  EXPECT_EQ(err.code, 15);
  ASSERT_EQ(mzl_destroy(&host, &err), 0u);
}

TEST_F(host_api, driver_loaded_follows_the_control_devices_without_a_platform_fetch) {
  struct row {
    bool device;
    uint8_t want;
  };
  for (const row &r : {row{true, 1}, row{false, 0}}) {
    // The driver is local to the loop body, so the device of the first row is gone before the
    // second row counts on there being none.
    vlx::testing::fake_driver drv;
    if (r.device) drv.add_index(0);
    factory.host = std::make_unique<fake_host_platform>();
    // The plain pointer is kept to look at the counters later. It is read only while the host
    // handle is alive, which is why the destroy comes last in the loop body.
    fake_host_platform *p = factory.host.get();
    mzl_handle_t host = nullptr;
    vlx_error_t err{};
    ASSERT_EQ(mzl_host_create(&host, &err), 0u);
    err = sentinel();
    EXPECT_EQ(mzl_driver_loaded(host, &err), r.want);
    EXPECT_EQ(err.code, 0);
    EXPECT_TRUE(mzl_has_driver_loaded(host, &err));
    // An empty map means that no value number was asked for at all, and the zero bit mask below
    // says the same from the platform object's side. A presence test and a read have both run by
    // now.
    EXPECT_TRUE(p->fetches.empty());
    EXPECT_EQ(p->fetched, 0u);
    mzl_destroy(&host, &err);
  }
}

// A value is asked of the platform once per platform object; clearing the
// handle's cache stores it again from the platform's answer.
TEST_F(host_api, each_value_is_fetched_once_and_stored_only_when_provided) {
  factory.host = std::make_unique<fake_host_platform>();
  fake_host_platform *p = factory.host.get();
  // Two of the five memory values are provided, so the loop can tell a value missing from a partly
  // filled group from a group with nothing in it.
  p->provides = {mzl::HOST_RAM_TOTAL_PHYSICAL, mzl::HOST_RAM_AVAILABLE_KERNEL};
  p->values[mzl::HOST_RAM_TOTAL_PHYSICAL] = 8ull << 30;
  p->values[mzl::HOST_RAM_AVAILABLE_KERNEL] = 1ull << 30;
  mzl_handle_t host = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_host_create(&host, &err), 0u);
  for (int round = 0; round < 2; ++round) {
    err = sentinel();
    EXPECT_EQ(mzl_ram_total_physical_bytes(host, &err), 8ull << 30);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(mzl_ram_available_kernel_bytes(host, &err), 1ull << 30);
    EXPECT_FALSE(mzl_has_ram_total_virtual_bytes(host, &err));
    // The code is 17 here because other values of the memory group were provided. The trim group
    // below has none, and there the code is 15.
    EXPECT_EQ(err.code, 17);
    // Nothing of the trim group is provided: not supported.
    EXPECT_EQ(mzl_trim_enabled(host, &err), 0u);
    EXPECT_EQ(err.code, 15);
    // The clear ends each round, so the second round starts with an empty handle cache and must
    // get the same answers out of the platform object without a second fetch.
    ASSERT_EQ(mzl_clear_cache(host, &err), 0u);
  }
  // The test never reads values 1 and 3, yet they were fetched once: the first read of a group
  // asks for each value in it. The counts stay at 1 through both cache clears.
  for (uint32_t v : {0u, 1u, 2u, 3u, 4u}) EXPECT_EQ(p->fetches[v], 1) << v;
  for (uint32_t v : {5u, 6u, 7u, 8u}) EXPECT_EQ(p->fetches[v], 1) << v;
  // The lookup uses count because the index operator would insert a zero entry. Nothing above
  // reads the master state, so its value was not asked for.
  EXPECT_EQ(p->fetches.count(mzl::HOST_IS_CLUSTER_MASTER), 0u);
  mzl_destroy(&host, &err);
}

TEST_F(host_api, trim_setting_is_refused_on_a_host_and_unknown_elsewhere) {
  mzl::set_platform_factory(nullptr);
  mzl_handle_t host = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_host_create(&host, &err), 0u);
  // Three refusals are kept apart here: 5 for a host, which knows the attribute but does not let
  // it be set, 20 for a handle of another kind, and 1 for a null handle.
  EXPECT_EQ(mzl_set_trim_enabled(host, 1, &err), 5u);
  EXPECT_STREQ(err.message, "Attribute 377 is not settable for object host.");
  fake_handle *disk = make(MZL_HANDLE_DISK);
  EXPECT_EQ(mzl_set_trim_enabled(disk, 1, &err), 20u);
  EXPECT_EQ(mzl_set_trim_enabled(nullptr, 1, &err), 1u);
  mzl_destroy(&host, &err);
}

// Cluster handle.

TEST_F(host_api, the_cluster_handle_cannot_be_made_on_this_system) {
  mzl::set_platform_factory(nullptr);
  // The address of a local serves as a recognisable non-null handle value. It shows that this
  // creator leaves the output as it was when it fails, instead of setting it to null.
  int marker = 0;
  mzl_handle_t cluster = &marker;
  vlx_error_t err{};
  EXPECT_EQ(mzl_create_cluster_handle(&cluster, &err), 15u);
  EXPECT_EQ(cluster, &marker);
  EXPECT_STREQ(err.message, "Not supported on current OS.");
}

TEST_F(host_api, cluster_values_are_asked_once_and_other_groups_answer_18) {
  factory.cluster = std::make_unique<fake_cluster_platform>();
  fake_cluster_platform *p = factory.cluster.get();
  p->name = "prod-cluster";
  p->provides = {mzl::CLUSTER_NAME};
  mzl_handle_t cluster = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_create_cluster_handle(&cluster, &err), 0u);
  EXPECT_STREQ(mzl_cluster_name(cluster, &err), "prod-cluster");
  EXPECT_STREQ(mzl_cluster_name(cluster, &err), "prod-cluster");
  EXPECT_EQ(err.code, 0);
  EXPECT_EQ(p->fetches[mzl::CLUSTER_NAME], 1);
  EXPECT_FALSE(mzl_has_ip_address(cluster, &err));
  // The absent address cost one fetch as well: a value that is not provided has to be asked for
  // before the handle can say so.
  EXPECT_EQ(p->fetches[mzl::CLUSTER_ADDRESS], 1);
  // No attribute of the cluster lives in another group; the loader refuses
  // one without touching the record.
  err = sentinel();
  // The loader is called directly on the handle object, which takes two conversions from the
  // opaque handle. The 77 below is the code sentinel() put in the record.
  auto *h = mzl::cluster_handle::from_handle_base(mzl::handle_base::from_opaque_handle(cluster));
  EXPECT_EQ(h->load_group(2, &err), 18u);
  EXPECT_EQ(err.code, 77);
  EXPECT_STREQ(err.message, "left alone");
  mzl_destroy(&cluster, &err);
}

// Linux forms over recorded commands.

class linux_forms : public library_fixture {
 protected:
  void SetUp() override {
    library_fixture::SetUp();
    // From here on commands are answered from the recorded texts, so a test depends on what it
    // recorded and not on the cluster tools of the machine it runs on.
    mzl::set_command_runner(&runner);
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/mzl-meminfo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // mzl_fini (in the base) deletes the process-wide cluster client.
    library_fixture::TearDown();
    EXPECT_FALSE(mzl::cluster_client_exists());
    // The runner is taken out after the base teardown, so it is still installed while the cluster
    // client is being deleted.
    mzl::set_command_runner(nullptr);
    // The file goes first because rmdir removes only an empty directory. In tests that wrote no
    // file this call fails without consequence.
    std::remove((dir_ + "/meminfo").c_str());
    rmdir(dir_.c_str());
  }
  std::string meminfo(const std::string &text) {
    std::string path = dir_ + "/meminfo";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed on. Opening truncates, so a later call replaces the earlier
    // text.
    std::ofstream(path) << text;
    return path;
  }
  recorded_runner runner;
  std::string dir_;
};

TEST_F(linux_forms, veritas_is_used_when_pacemaker_prints_nothing) {
  runner.record("cibadmin -Q", "");
  runner.record("hasys -display", "#System    Attribute    Value\n");
  runner.record("haclus -value ClusterName", "vcs-east\n");
  mzl::cluster_handle_platform *p = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_platform_create_cluster_linux(&p, &err), 0u) << err.message;
  // The creator hands out a plain pointer that the caller must delete; wrapping it at once keeps
  // it from leaking if a later assertion leaves the test.
  std::unique_ptr<mzl::cluster_handle_platform> owned(p);
  EXPECT_EQ(p->fetch(mzl::CLUSTER_NAME, &err), 0u);
  EXPECT_EQ(p->name, "vcs-east");
  EXPECT_EQ(p->available, 1u);
  // The lower bound keeps the three index accesses below in range while allowing further commands
  // after them.
  ASSERT_GE(runner.started.size(), 3u);
  // The commands are started with their error output discarded, though they were recorded without
  // that suffix, so recordings are matched by the command alone.
  EXPECT_EQ(runner.started[0], "cibadmin -Q 2>/dev/null");
  EXPECT_EQ(runner.started[1], "hasys -display 2>/dev/null");
  EXPECT_EQ(runner.started[2], "haclus -value ClusterName 2>/dev/null");
}

TEST_F(linux_forms, no_cluster_product_gives_11_and_detection_runs_again) {
  mzl::cluster_handle_platform *p = nullptr;
  vlx_error_t err{};
  EXPECT_EQ(mzl_platform_create_cluster_linux(&p, &err), 11u);
  EXPECT_STREQ(err.message, "Internal failure. Linux clustering not installed or configured");
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(mzl_platform_create_cluster_linux(&p, &err), 11u);
  // A failed attempt tries both products, one command each, so two attempts start 2 + 2 = 4
  // commands. Had the first failure been remembered, the count would have stayed at 2.
  EXPECT_EQ(runner.started.size(), 4u);
}

TEST_F(linux_forms, a_command_that_cannot_start_gives_11) {
  runner.unstartable("cibadmin -Q");
  mzl::cluster_handle_platform *p = nullptr;
  vlx_error_t err{};
  EXPECT_EQ(mzl_platform_create_cluster_linux(&p, &err), 11u);
  // A command that cannot be started ends detection with its own message; the other product's
  // command is not used as a fallback as it is after empty output.
  EXPECT_STREQ(err.message, "Internal failure. Couldn't execute cibadmin -Q");
  EXPECT_EQ(p, nullptr);
}

TEST_F(linux_forms, a_cluster_name_line_without_a_value_gives_11_with_the_line) {
  const std::string line = "<nvpair id=\"cib-bootstrap-options-cluster_name\" name=\"cluster_name\"/>\n";
  runner.record("cibadmin -Q", "<cib/>\n");
  runner.record("cibadmin --query --xpath \"//crm_config//nvpair[@name='cluster_name']\"", line);
  mzl::cluster_handle_platform *p = nullptr;
  vlx_error_t err{};
  // Creation succeeds because detection needs only some output from the first query. The unusable
  // name line comes to light when the name is fetched.
  ASSERT_EQ(mzl_platform_create_cluster_linux(&p, &err), 0u);
  std::unique_ptr<mzl::cluster_handle_platform> owned(p);
  EXPECT_EQ(p->fetch(mzl::CLUSTER_NAME, &err), 11u);
  // The message quotes the line as it was read, with its newline, so the closing quote stands on a
  // line of its own.
  EXPECT_EQ(std::string(err.message), "Internal failure. Couldn't find cluster_name value in '" + line + "'");
  EXPECT_EQ(p->available, 0u);
}

TEST_F(linux_forms, pacemaker_name_address_and_master) {
  runner.record("cibadmin -Q", "<cib/>\n");
  runner.record("cibadmin --query --xpath \"//crm_config//nvpair[@name='cluster_name']\"",
                "<nvpair id=\"o\" name=\"cluster_name\" value=\"pm-west\"/>\n");
  // The last argument is the command's exit status. Here the query prints nothing and ends with 1.
  runner.record("cibadmin --query --xpath \"//primitive[@id='res_IPaddr2_cluster_ip'][@type='IPaddr2']"
                "/instance_attributes/nvpair[@name='ip']\"",
                "", 1);
  // The name of the machine running the test is put into the line, followed by a space, so that
  // the host form finds itself named as the master.
  runner.record("crm_mon -1", "Stack: corosync\nCurrent DC: " + host_name() + " (version 2) - partition\n");
  mzl::cluster_handle_platform *p = nullptr;
  vlx_error_t err{};
  ASSERT_EQ(mzl_platform_create_cluster_linux(&p, &err), 0u);
  std::unique_ptr<mzl::cluster_handle_platform> owned(p);
  EXPECT_EQ(p->fetch(mzl::CLUSTER_NAME, &err), 0u);
  EXPECT_EQ(p->name, "pm-west");
  // A failed address query leaves the address unprovided.
  EXPECT_EQ(p->fetch(mzl::CLUSTER_ADDRESS, &err), 0u);
  EXPECT_EQ(p->available, 1u);
  // The master state reaches the host form through the same client.
  mzl::host_handle_linux host(dir_ + "/absent");
  EXPECT_EQ(host.fetch(mzl::HOST_IS_CLUSTER_MASTER, &err), 0u);
  EXPECT_EQ(host.values[mzl::HOST_IS_CLUSTER_MASTER], 1u);
  // The memory file does not exist, so the master bit is the only one set; a stray memory bit
  // would show up as a different mask.
  EXPECT_EQ(host.available, 1u << mzl::HOST_IS_CLUSTER_MASTER);
}

TEST(cluster_processors, current_dc_names_the_master_exactly) {
  struct row {
    const char *line;
    const char *host;
    bool done, known, master;
  };
  // The name compared is the whole text between the prefix and the next space. For that reason
  // node1 and node10 do not match each other in either direction, though one begins with the
  // other.
  const row rows[] = {
      {"Current DC: node1 more\n", "node1", true, true, true},
      {"Current DC: node1 more\n", "node10", true, true, false},
      {"Current DC: node10 (version)\n", "node1", true, true, false},
      // Without a space after the name the newline is part of it.
      {"Current DC: node1\n", "node1", true, true, false},
      {"Last updated: node1\n", "node1", false, false, false},
  };
  for (const row &r : rows) {
    bool known = false, master = false;
    is_cluster_master_processor p(r.host, &known, &master);
    // The result tells the reader of the lines whether to stop. A line without the prefix returns
    // false and leaves both flags as they were.
    EXPECT_EQ(p.process(r.line), r.done) << r.line << r.host;
    EXPECT_EQ(known, r.known) << r.line << r.host;
    EXPECT_EQ(master, r.master) << r.line << r.host;
  }
}

TEST(cluster_processors, value_extraction) {
  struct row {
    const char *line;
    bool done;
    const char *value;  // or the error text
    bool raises;
  };
  // The attribute name is matched together with its quotes, so ipaddr is not taken for ip. Once
  // the name matches, a missing value or closing quote is an error and not a reason to read on.
  const row rows[] = {
      {"<nvpair id=\"a\" name=\"ip\" value=\"10.0.0.7\"/>\n", true, "10.0.0.7", false},
      {"<nvpair name=\"ipaddr\" value=\"1\"/>\n", false, "", false},
      {"<nvpair name=\"ip\" value=\"10.0.0.7/>", true, "Couldn't find ip value close quote in '<nvpair name=\"ip\" value=\"10.0.0.7/>'", true},
      {"<nvpair name=\"ip\"/>", true, "Couldn't find ip value in '<nvpair name=\"ip\"/>'", true},
  };
  for (const row &r : rows) {
    std::string out;
    ip_address_processor p(&out);
    if (r.raises) {
      try {
        p.process(r.line);
        // This line is reached only when process returned normally, which is a failure for a row
        // that must raise. The catch is written out because the message text is checked too.
        ADD_FAILURE() << "no error for " << r.line;
      } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), r.value);
      }
      continue;
    }
    EXPECT_EQ(p.process(r.line), r.done) << r.line;
    EXPECT_EQ(out, r.value);
  }
}

TEST(cluster_processors, veritas_lines) {
  std::string out;
  veritas_name_processor p(&out);
  // An empty line does not end the search; the first line with text does, and its newline is cut
  // off.
  EXPECT_FALSE(p.process(""));
  EXPECT_TRUE(p.process("vcs-east\n"));
  EXPECT_EQ(out, "vcs-east");
  // A line without its newline is an out-of-range error.
  EXPECT_THROW(p.process("cut"), std::out_of_range);
  bool known = false, master = false;
  is_cluster_manager_master_processor m("node1", &known, &master);
  // The right system in the wrong state is not an answer: the processor asks for more lines and
  // leaves known false, so the later line can still settle it.
  EXPECT_FALSE(m.process("ClusterService State node1 OFFLINE\n"));
  EXPECT_FALSE(known);
  EXPECT_TRUE(m.process("ClusterService State node1 |ONLINE|\n"));
  EXPECT_TRUE(known && master);
}

TEST_F(linux_forms, a_long_line_arrives_in_pieces_and_lines_after_done_are_dropped) {
  class collect : public mzl::line_processor {
   public:
    bool process(const std::string &line) override {
      lines.push_back(line);
      // Returning true on the third call ends the delivery, so the remaining recorded lines do not
      // reach this object.
      return lines.size() == 3;
    }
    std::vector<std::string> lines;
  };
  runner.record("haclus -value ClusterName", std::string(600, 'x') + "\nsecond\nthird\nfourth\n", 3);
  collect c;
  mzl::command_processor cmd("haclus -value ClusterName");
  // The command's exit status, 3 in the recording, is still returned although the processor
  // stopped before the output ended.
  EXPECT_EQ(cmd.process(c), 3);
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], std::string(511, 'x'));
  // A piece holds at most 511 characters, so the 600 arrive as 511 and 600 - 511 = 89, the newline
  // coming with the second piece. The pieces count as two lines, which makes "second" the third.
  EXPECT_EQ(c.lines[1], std::string(89, 'x') + "\n");
  EXPECT_EQ(c.lines[2], "second\n");
}

TEST_F(linux_forms, memory_figures_from_the_file) {
  struct row {
    const char *name;
    const char *text;
    uint32_t available;
    uint64_t values[5];
  };
  // Available physical memory is free plus inactive: 300 + 200 = 500 kB. It needs the free figure
  // first; in the second row the inactive line comes too early, so only value 4, the free memory
  // itself, is provided.
  const row rows[] = {
      {"all", "MemTotal: 1000 kB\nMemFree: 300 kB\nBuffers: 7 kB\nInactive: 200 kB\nSwapTotal: 50 kB\nSwapFree: 20 kB\n",
       0x1f, {1000 * 1024, 500 * 1024, 50 * 1024, 20 * 1024, 300 * 1024}},
      {"inactive before free", "Inactive: 200 kB\nMemFree: 300 kB\n", 1u << 4, {0, 0, 0, 0, 300 * 1024}},
      {"no swap", "MemTotal: 4 kB\n", 1u, {4096, 0, 0, 0, 0}},
  };
  for (const row &r : rows) {
    mzl::host_handle_linux p(meminfo(r.text));
    vlx_error_t err{};
    // One fetch of a single value reads the file and fills in whatever figures it holds, so the
    // loop below checks all five without asking again.
    EXPECT_EQ(p.fetch(mzl::HOST_RAM_TOTAL_PHYSICAL, &err), 0u) << r.name;
    EXPECT_EQ(p.available, r.available) << r.name;
    for (uint32_t v = 0; v < 5; ++v) EXPECT_EQ(p.values[v], r.values[v]) << r.name << " value " << v;
  }
}

// A missing file provides nothing and the fetch succeeds; the handle then
// answers the memory getters with 15.
TEST_F(linux_forms, a_missing_memory_file_reads_as_not_supported) {
  mzl::host_handle_linux p(dir_ + "/absent");
  vlx_error_t err{};
  EXPECT_EQ(p.fetch(mzl::HOST_RAM_TOTAL_PHYSICAL, &err), 0u);
  EXPECT_EQ(p.available, 0u);

  class linux_host_factory : public mzl::os_platform_factory {
   public:
    explicit linux_host_factory(std::string path) : path_(std::move(path)) {}
    // The new object is handed out as a plain pointer, and the host handle made from it takes it
    // over.
    vlx_error_code_t create_host(mzl::host_handle_platform **out, vlx_error_t *) override {
      *out = new mzl::host_handle_linux(path_);
      return 0;
    }
    std::string path_;
  } factory(dir_ + "/absent");
  mzl::set_platform_factory(&factory);
  mzl_handle_t host = nullptr;
  ASSERT_EQ(mzl_host_create(&host, &err), 0u);
  err = sentinel();
  EXPECT_EQ(mzl_ram_total_physical_bytes(host, &err), 0u);
  EXPECT_EQ(err.code, 15);
  mzl_destroy(&host, &err);
  // The factory is a local of this test, so it must be uninstalled before it goes out of scope or
  // the library would keep a pointer to a dead object.
  mzl::set_platform_factory(nullptr);
}

}  // namespace
}  // namespace mzl_test
