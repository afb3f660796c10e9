// The device tree over a scripted library: modules filed under adapters by
// serial number, the counters, the messages, and every handle destroyed
// exactly once when the tree goes.
#include <functional>

#include "device_tree.h"
#include "status_fakes.h"

namespace status_test {
namespace {

using namespace vlx_status;

// Builds trees from a scripted library and checks their shape, counters, messages and clean-up. A
// test fills script_ with modules and handles, calls build_device_tree, and turns the result into
// a layout string and a counter set that compare and print easily. After free_device_tree it
// compares the script's record of destroyed handles with the handles it gave out. The fixture
// makes script_ the current script for the length of each test.
struct counters {
  // The case table and counters_of fill these by position, so a new or moved field must be changed
  // in both: {2, 0, 0, 0, 1, 0, 0} is two opened modules on one duo adapter.
  uint16_t opened, locked, plain, tessaly, duo, brannock, unknown;
  bool operator==(const counters &) const = default;
};

// Lets a failed comparison name each counter instead of printing raw bytes.
std::ostream &operator<<(std::ostream &o, const counters &c) {
  return o << "opened " << c.opened << " locked " << c.locked << " plain " << c.plain << " tessaly " << c.tessaly
           << " duo " << c.duo << " brannock " << c.brannock << " unknown " << c.unknown;
}

counters counters_of(const device_tree *t) {
  return {t->opened_count,          t->locked_count,      t->plain_adapter_count,  t->tessaly_adapter_count,
          t->duo_adapter_count,     t->brannock_adapter_count, t->unknown_adapter_count};
}

// "serial[module serials / unit count, ...]" per adapter; "?" for an
// unknown adapter.
std::string layout_of(const device_tree *t) {
  std::string out;
  for (uint16_t i = 0; i < t->adapter_count; ++i) {
    const adapter_entry *a = t->adapters[i];
    if (i) out += " ";
    out += a->unknown ? std::string("?") : std::string(a->serial);
    out += "[";
    for (uint16_t j = 0; j < a->module_count; ++j) {
      const module_entry *m = a->modules[j];
      if (j) out += ",";
      // The slot is found by field name, so the layout does not depend on the order of the field
      // table.
      const uint64_t serial = index_of(nbm_field_names, "serial_number");
      // A slot is null when the value was unavailable, and a null pointer must not be appended to
      // a string.
      out += m->slots[serial] ? m->slots[serial] : "-";
      if (m->vsu_count) out += "/" + std::to_string(m->vsu_count);
    }
    out += "]";
  }
  return out;
}

class device_tree_test : public status_fixture {
 protected:
  void SetUp() override {
    status_fixture::SetUp();
    // The pointer refers to the member itself, so a test may refill script_ without setting it
    // again.
    current_script() = &script_;
  }
  void TearDown() override {
    // Cleared before the fixture, and script_ with it, goes away.
    current_script() = nullptr;
    status_fixture::TearDown();
  }

  // A module with its serial number and, unless `adapter_serial` is null,
  // an adapter of that serial number and board kind (none for -1).
  scripted_module &module(const std::string &serial, const char *adapter_serial, int64_t board_kind = 0) {
    scripted_module m;
    m.nbm = handle(MZL_HANDLE_NBM, {{"serial_number", serial}});
    if (adapter_serial) {
      std::map<std::string, value> values;
      // An empty serial differs from a null one: "" makes an adapter that has no serial_number
      // value, null makes no adapter at all.
      if (*adapter_serial) values["serial_number"] = std::string(adapter_serial);
      if (board_kind >= 0) values["board_kind"] = uint64_t(board_kind);
      m.adapter = handle(MZL_HANDLE_ADAPTER, values);
    }
    script_.modules.push_back(m);
    // The reference points into the vector and may dangle after the next call, so callers finish
    // with one module before adding another.
    return script_.modules.back();
  }
  void locked(scripted_module &m) {
    // The cases with this code expect the message on the error stream and the module counted as
    // locked. Those with code 2 or 3 expect neither.
    m.open_error.code = 87;
    std::snprintf(m.open_error.message, sizeof m.open_error.message,
                  "The pid:4242 currently holds a lock on the device in slot 0.");
  }
  mzl_test::fake_handle *vsu(const std::string &name) {
    return handle(MZL_HANDLE_VSU, {{"device_name", name}});
  }

  // What the tool is handed and must destroy: the host and cluster
  // handles, each module it walks (or the named one), and the adapter and
  // units of each module that opened.
  std::map<void *, int> handed_out(const char *device) const {
    std::map<void *, int> all;
    for (size_t i = 0; i < script_.modules.size(); ++i) {
      if (device) {
        // A named device hands out just the module its name maps to, and an unknown name hands out
        // none.
        auto named = script_.names.find(device);
        if (named == script_.names.end() || named->second != i) continue;
      }
      const scripted_module &m = script_.modules[i];
      all[m.nbm] = 1;
      // The module's own handle is counted before this check because it is handed out before the
      // open is tried. Its adapter and units are reached through an open module, so a failed open
      // leaves them out.
      if (m.open_error.code) continue;
      if (m.adapter) all[m.adapter] = 1;
      for (auto *v : m.vsus) all[v] = 1;
    }
    if (script_.host) all[script_.host] = 1;
    if (script_.cluster) all[script_.cluster] = 1;
    return all;
  }

  library_script script_;
};

// Lets the cases reach the fixture's helpers.
class tree_cases : public device_tree_test {
 public:
  using device_tree_test::locked;
  using device_tree_test::module;
  using device_tree_test::script_;
  using device_tree_test::vsu;
};

TEST_F(tree_cases, building_and_freeing) {
  const std::string long_serial(200, 'S');
  struct scripted_case {
    const char *what;
    std::function<void(tree_cases &)> script;
    const char *device;
    bool built;
    std::string layout;
    counters counts;
    std::string out, errors;
  };
  const std::vector<scripted_case> table = {
      {"two modules of one dual adapter",
       [](tree_cases &t) {
         // Both modules carry serial A1, so they share one adapter entry and the duo counter is 1,
         // not 2.
         t.module("m1", "A1", 1);
         t.module("m2", "A1", 1);
       },
       nullptr, true, "A1[m1,m2]", {2, 0, 0, 0, 1, 0, 0}, "", ""},
      {"each kind counted once per adapter",
       [](tree_cases &t) {
         t.module("m1", "A", 0);
         t.module("m2", "B", 2);
         t.module("m3", "C", 3);
         t.module("m4", "D", 13);
         t.module("m5", "E", 12);
         t.module("m6", "F", 15);
         // This is 4294967300, which does not fit in 32 bits; cut to 32 bits it would read as 4.
         // The expected kind counters 2+1+1+2+1 add up to the seven adapters.
         t.module("m7", "G", (int64_t(1) << 32) | 4);
       },
       nullptr, true, "A[m1] B[m2] C[m3] D[m4] E[m5] F[m6] G[m7]", {7, 0, 2, 1, 1, 2, 1}, "", ""},
      {"adapters without a serial number",
       [](tree_cases &t) {
         // Without a serial there is nothing to match on, so each module gets its own adapter
         // entry. Although the kind is 1, the duo counter stays 0, as does the unknown counter.
         t.module("m1", "", 1);
         t.module("m2", "", 1);
       },
       nullptr, true, "?[m1] ?[m2]", {2, 0, 0, 0, 0, 0, 0}, "", ""},
      {"no adapter handle",
       [](tree_cases &t) { t.module("m1", nullptr); }, nullptr, true, "?[m1]", {1, 0, 0, 0, 0, 0, 0}, "", ""},
      {"missing board kind and kind 16",
       [](tree_cases &t) {
         // These adapters have serials and so show by name. It is the absent or unlisted kind that
         // puts both in the unknown counter.
         t.module("m1", "A", -1);
         t.module("m2", "B", 16);
       },
       nullptr, true, "A[m1] B[m2]", {2, 0, 0, 0, 0, 0, 2}, "", ""},
      {"serials equal in their first 129 characters",
       [&long_serial](tree_cases &t) {
         // The two serials first differ at character 130, where one has S and the other X. They
         // are expected to file under one adapter whose kept serial is 129 characters long.
         t.module("m1", long_serial.c_str(), 0);
         t.module("m2", (long_serial.substr(0, 129) + "X").c_str(), 0);
       },
       nullptr, true, long_serial.substr(0, 129) + "[m1,m2]", {2, 0, 1, 0, 0, 0, 0}, "", ""},
      {"a named module of a dual adapter",
       [](tree_cases &t) {
         t.module("m1", "A1", 1);
         t.module("m2", "A1", 1);
         // The value is an index into the script's modules, so vxc1 is m2. Its sibling m1 on the
         // same adapter is neither opened nor shown.
         t.script_.names["vxc1"] = 1;
       },
       "vxc1", true, "A1[m2]", {1, 0, 0, 0, 1, 0, 0}, "", ""},
      {"a module locked by another process",
       [](tree_cases &t) {
         t.module("m1", "A", 0);
         t.locked(t.module("m2", "B", 0));
         t.module("m3", "C", 0);
       },
       nullptr, true, "A[m1] C[m3]", {2, 1, 2, 0, 0, 0, 0}, "",
       "Error: The pid:4242 currently holds a lock on the device in slot 0.\n"},
      {"modules that do not open, first and last",
       [](tree_cases &t) {
         // Failures at both ends of the walk must not stop it or leave an empty adapter entry
         // behind: B alone remains, with no message.
         t.module("m1", "A", 0).open_error.code = 2;
         t.module("m2", "B", 0);
         t.module("m3", "C", 0).open_error.code = 3;
       },
       nullptr, true, "B[m2]", {1, 0, 1, 0, 0, 0, 0}, "", ""},
      {"the walk's last step fails",
       [](tree_cases &t) {
         // m1 has already been handed out when the walk fails. No tree comes back, so the build
         // itself must have destroyed the handles.
         t.module("m1", "A", 0);
         t.script_.iterate_fails = true;
       },
       nullptr, false, "", {}, "", "Failed to iterate Nubrim: Internal error.\n"},
      {"a named device that does not open",
       [](tree_cases &t) { t.module("m1", "A", 0); }, "vxc9", false, "", {}, 
       "Error: could not open device 'vxc9'.  Check that device exists.\n", ""},
      {"a named device that is locked",
       [](tree_cases &t) {
         t.locked(t.module("m1", "A", 0));
         t.script_.names["vxc0"] = 0;
       },
       "vxc0", false, "", {}, "", "Error: The pid:4242 currently holds a lock on the device in slot 0.\n"},
      {"storage units",
       [](tree_cases &t) {
         scripted_module &m = t.module("m1", "A", 0);
         m.vsus = {t.vsu("u0"), t.vsu("u1")};
       },
       nullptr, true, "A[m1/2]", {1, 0, 1, 0, 0, 0, 0}, "", ""},
  };
  for (const auto &c : table) {
    SCOPED_TRACE(c.what);
    // Assigning a new script also empties the record of destroyed handles, so each case starts
    // from zero. The object's address stays the same.
    script_ = library_script{};
    c.script(*this);
    captured out, errors;
    device_tree *t = build_device_tree(c.device, false, false, out.file(), errors.file(), scripted_library);
    EXPECT_EQ(t != nullptr, c.built);
    if (t) {
      EXPECT_EQ(layout_of(t), c.layout);
      EXPECT_EQ(counters_of(t), c.counts);
      // The tree must be freed before the destroyed handles are compared, and after the layout and
      // counters have been read from it.
      free_device_tree(t, scripted_library);
    }
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(errors.text(), c.errors);
    // Everything the script handed out is destroyed once, kept or not.
    EXPECT_EQ(script_.destroyed, handed_out(c.device));
  }
}

// The texts the tables made sit in the tree; the host and cluster slots
// stay empty, without a message, when their handles cannot be made.
TEST_F(device_tree_test, slots_of_every_level) {
  scripted_module &m = module("m1", "A1", 10);
  m.vsus = {handle(MZL_HANDLE_VSU, {{"vsu_state", uint64_t(1)}})};
  // The cluster handle is left null on purpose of the checks below, which expect its slots to stay
  // empty.
  script_.host = handle(MZL_HANDLE_HOST, {{"driver_loaded", uint64_t(1)}});
  captured out, errors;
  device_tree *t = build_device_tree(nullptr, true, false, out.file(), errors.file(), scripted_library);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->host_slots[index_of(host_field_names, "driver_loaded")], "1");
  // Although unavailable fields are asked for, these slots are null and not "Unavailable.", since
  // there was no handle to read them from.
  EXPECT_EQ(t->cluster_slots[0], nullptr);
  EXPECT_EQ(t->cluster_slots[1], nullptr);
  // The counts are asserted before the arrays are indexed, so a wrong tree ends the test instead
  // of reading past its entries.
  ASSERT_EQ(t->adapter_count, 1);
  const adapter_entry *a = t->adapters[0];
  EXPECT_STREQ(a->slots[index_of(adapter_field_names, "board_kind")], "Avonel Pellory 3 Adapter");
  // The script gives this adapter no oem value. With unavailable fields on and details off, the
  // slot holds the plain text without a reason.
  EXPECT_STREQ(a->slots[index_of(adapter_field_names, "oem")], "Unavailable.");
  EXPECT_EQ(a->handle, m.adapter);
  ASSERT_EQ(a->module_count, 1);
  EXPECT_EQ(a->modules[0]->handle, m.nbm);
  EXPECT_STREQ(a->modules[0]->slots[index_of(nbm_field_names, "serial_number")], "m1");
  ASSERT_EQ(a->modules[0]->vsu_count, 1);
  EXPECT_STREQ(a->modules[0]->vsus[0]->slots[index_of(vsu_field_names, "vsu_state")], "Online");
  // Module and adapter stay open while the tree lives: the tables' own
  // opens were all closed again.
  EXPECT_EQ(m.nbm->open_count, 1);
  EXPECT_EQ(m.adapter->open_count, 1);
  free_device_tree(t, scripted_library);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(errors.text(), "");
  // The four are the module, its adapter, the storage unit and the host.
  EXPECT_EQ(script_.destroyed.size(), 4u);
  for (auto &[h, n] : script_.destroyed) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace status_test
