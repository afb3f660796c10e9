// The harness over the test provider: loading, the adapter's life cycle,
// the CIM operations with the kit's fallbacks, indications, threads, time
// and the upcall.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "cimserver/harness.h"
#include "toy_control.h"

namespace cimserver {
namespace {

const char* const ns = "toy/cimv2";
// Bounds waits that normally end much earlier; the sleep tests also rely on it being far below the
// hour they ask for.
constexpr auto guard = std::chrono::seconds(30);

// Names both keys of a widget, Slot as a uint32. The type counts: a path with Slot given as a
// string is refused with invalid_parameter before the provider is asked.
object_path widget_path(const char* name, std::uint64_t slot) {
  return {ns, "TOY_Widget", {{"Name", value::string(name)}, {"Slot", value::unsigned_of(MI_UINT32, slot)}}};
}
object_path job_path(const char* id) { return {ns, "TOY_Job", {{"InstanceID", value::string(id)}}}; }

// A property that is absent and one that is present but null both give "<null>". Where the
// difference matters, the tests look at the pointer itself.
std::string text_of(const value* v) { return v && !v->null ? v->text : "<null>"; }

// The test provider's own controls, found in the loaded library.
struct toy {
  // These pointers lead into the loaded library and can be called only while it stays mapped.
  // Tests that look at the journal after an unload hold a dlopen handle of their own for that
  // reason.
  size_t (*journal)(char*, size_t) = nullptr;
  void (*clear)() = nullptr;
  void (*script)(const char*, int32_t) = nullptr;
  void (*reset)() = nullptr;

  explicit toy(void* lib) {
    journal = reinterpret_cast<size_t (*)(char*, size_t)>(dlsym(lib, "toy_journal"));
    clear = reinterpret_cast<void (*)()>(dlsym(lib, "toy_journal_clear"));
    script = reinterpret_cast<void (*)(const char*, int32_t)>(dlsym(lib, "toy_script"));
    reset = reinterpret_cast<void (*)()>(dlsym(lib, "toy_reset_script"));
  }
  // The operations a class received, in order ("10 Configure" for methods).
  std::vector<std::string> ops(const std::string& cls) const {
    // Asks for the length first with no buffer, then reads with room for one character more, the
    // terminating zero.
    std::vector<char> buf(journal(nullptr, 0) + 1);
    journal(buf.data(), buf.size());
    std::istringstream in(buf.data());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // The space after the class name is needed: without it "TOY_Widget" would also match the
      // lines of "TOY_WidgetJob". For "TOY_Widget 10 Configure" the part kept is "10 Configure".
      if (line.rfind(cls + " ", 0) == 0) out.push_back(line.substr(cls.size() + 1));
    }
    return out;
  }
};

using ops_list = std::vector<std::string>;

class Harness : public ::testing::Test {
 protected:
  // The factor divides the time a provider's sleep really takes; 1 leaves it as asked.
  // ScaledHarness below passes 1000.
  explicit Harness(double factor = 1) : h_(harness::options{factor}) {}
  void SetUp() override {
    // Loading comes first since the toy controls are looked up in the library it opens. The reset
    // and the clear follow, so a test starts without scripted answers and its journal holds none
    // of the load's own operations.
    ASSERT_EQ(h_.load(VLX_TOY_PROVIDER, {ns}), cim_error::ok) << h_.load_message();
    toy_ = std::make_unique<toy>(h_.library());
    toy_->reset();
    toy_->clear();
  }
  void TearDown() override {
    // Some tests unload the library themselves, and toy_ must not be called after that. In the
    // other case the unload has to succeed, so a test that starts provider threads or forbids
    // unloading must undo this before it ends.
    if (h_.loaded()) {
      toy_->reset();
      EXPECT_EQ(h_.unload(), unload_result::unloaded);
    }
  }
  // A status other than the wanted one is recorded as a failure but does not end the test; the
  // caller gets the result as it stands. Callers that index into out rely on the method having
  // filled it.
  method_result call(const object_path& p, const char* method, named_values in,
                     cim_error want = cim_error::ok) {
    method_result r;
    EXPECT_EQ(h_.invoke_method(p, method, in, r), want) << method;
    return r;
  }
  // Runs one of the toy's scripted actions on widget alpha. Seconds is a plain number whose use
  // depends on the action: a duration for "sleep", but the number of alerts to raise for "alerts".
  method_result run(const char* action, std::uint32_t seconds = 0) {
    return call(widget_path("alpha", 1), "Run",
                {{"Action", value::string(action)},
                 {"Seconds", value::unsigned_of(MI_UINT32, seconds)}});
  }

  harness h_;
  std::unique_ptr<toy> toy_;
};

TEST_F(Harness, LoadingWalksTheRegistrationsAndFindsExactlyTheImpliedFactories) {
  const auto& regs = h_.registrations();
  ASSERT_EQ(regs.size(), 4u);
  // The list head is the registration built last.
  const char* order[] = {"TOY_Alert", "TOY_WidgetJob", "TOY_Widget", "TOY_Job"};
  const char* kinds[] = {"MN", "IMA", "IM", "IM"};
  for (std::size_t i = 0; i < regs.size(); ++i) {
    EXPECT_EQ(regs[i].class_name, order[i]);
    EXPECT_EQ(regs[i].provider_name, std::string(order[i]) + "_Provider");
    EXPECT_EQ(regs[i].module_name, "toy_Module");
    for (const char* kind : {"Instance", "Method", "Association", "Indication"}) {
      // strchr gives a null pointer for a letter that is not in the string, so want is false for
      // it. For TOY_Alert with "MN", Method and Indication must be there while Instance and
      // Association must not.
      const bool want = std::strchr(kinds[i], kind == std::string("Indication") ? 'N' : kind[0]);
      // Each factory is exported under two names, for example TOY_Job_Provider_Create_InstanceMI
      // and TOY_Job_Create_InstanceMI. Both must exist or both must be missing, and the harness's
      // own factories table must agree.
      for (const std::string& prefix : {std::string(order[i]) + "_Provider", std::string(order[i])}) {
        const std::string name = prefix + "_Create_" + kind + "MI";
        EXPECT_EQ(dlsym(h_.library(), name.c_str()) != nullptr, want) << name;
      }
      EXPECT_EQ(regs[i].factories.at(kind == std::string("Indication") ? 'N' : kind[0]), want);
    }
  }
  EXPECT_EQ(regs[1].kind, MI_KIND_ASSOCIATION);
  EXPECT_EQ(regs[0].kind, MI_KIND_INDICATION);
}

TEST_F(Harness, FactoriesLeaveTheStatusRecordUntouchedAndShareOneRecordPerKind) {
  for (const char* cls : {"TOY_Job", "TOY_Widget", "TOY_WidgetJob", "TOY_Alert"}) {
    for (const char* kind : {"Instance", "Method", "Association", "Indication"}) {
      using factory = void* (*)(const CMPIBroker*, const CMPIContext*, CMPIStatus*);
      auto full = reinterpret_cast<factory>(
          dlsym(h_.library(), (std::string(cls) + "_Provider_Create_" + kind + "MI").c_str()));
      auto brief = reinterpret_cast<factory>(
          dlsym(h_.library(), (std::string(cls) + "_Create_" + kind + "MI").c_str()));
      // A class has no factory for a kind it does not serve; which ones must exist is settled by
      // the test above.
      if (!full) continue;
      CMPIStatus st, before;
      // An arbitrary pattern over the whole record makes even a write of zeros visible. Comparing
      // bytes with the copy also covers members and padding that a comparison by field could miss.
      std::memset(&st, 0x5a, sizeof st);
      std::memcpy(&before, &st, sizeof st);
      CMPIContext ctx{};
      void* a = full(h_.broker(), &ctx, &st);
      void* b = brief(h_.broker(), &ctx, &st);
      EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0) << cls << " " << kind;
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a, b) << cls << " " << kind;
      // Hand the two extra references back.
      for (void* r : {a, b}) {
        // The record may be of any of the four kinds, but cleanup sits at the same place in each
        // CMPI function table, so one type serves to reach it. Without these calls the adapter
        // would keep references that the unload in TearDown does not know of.
        auto* mi = static_cast<CMPIMethodMI*>(r);
        EXPECT_EQ(mi->ft->cleanup(mi, &ctx, 0).rc, MI_RC_OK);
      }
    }
  }
  // The harness holds its own references from the load. The extra factory calls therefore created
  // nothing, and the cleanups were not the last ones, so neither end of the life cycle shows in
  // the journal.
  EXPECT_TRUE(toy_->ops("TOY_Widget").empty()) << "only references were added";
}

TEST_F(Harness, AdapterLifeCycle) {
  // Keep the library mapped while the harness lets it go, then drive the
  // factories by hand.
  void* lib = dlopen(VLX_TOY_PROVIDER, RTLD_NOW | RTLD_LOCAL);
  // From here on this handle keeps the code and its data mapped. The harness has given back its
  // adapters by the time unload returns, so the first factory call below starts from nothing.
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(h_.unload(), unload_result::unloaded);
  // A fresh set of controls taken from this handle. The fixture's TearDown finds the harness
  // unloaded and leaves the library alone, so each record made here must be dropped here.
  toy t(lib);
  t.clear();
  using factory = void* (*)(const CMPIBroker*, const CMPIContext*, CMPIStatus*);
  auto inst = reinterpret_cast<factory>(dlsym(lib, "TOY_Widget_Provider_Create_InstanceMI"));
  auto meth = reinterpret_cast<factory>(dlsym(lib, "TOY_Widget_Provider_Create_MethodMI"));
  CMPIContext ctx{};
  CMPIStatus st{};
  std::vector<void*> held;
  // Records are kept as a stack: make pushes the newest and drop cleans up the newest, whichever
  // factory it came from.
  auto make = [&](factory f) { held.push_back(f(h_.broker(), &ctx, &st)); };
  auto drop = [&]() {
    auto* mi = static_cast<CMPIInstanceMI*>(held.back());
    held.pop_back();
    EXPECT_EQ(mi->ft->cleanup(mi, &ctx, 0).rc, MI_RC_OK);
  };
  // The instance and the method record share one adapter with a count of references. The count
  // goes 1, 2, 1, 0, 1, 0: going from 0 to 1 journals 1, 3, 0, going back to 0 journals 4, 2, and
  // the steps in between journal nothing.
  struct step {
    const char* what;
    std::function<void()> act;
    ops_list ops;
  } steps[] = {
      {"instance factory", [&] { make(inst); }, {"1", "3", "0"}},
      {"method factory", [&] { make(meth); }, {}},
      {"cleanup of one record", drop, {}},
      {"cleanup of the last", drop, {"4", "2"}},
      {"a later factory call", [&] { make(meth); }, {"1", "3", "0"}},
      {"its cleanup", drop, {"4", "2"}},
  };
  for (auto& s : steps) {
    // Clearing before each step makes its list hold that step's operations alone; an operation
    // that comes too early or too late fails the step where it happens.
    t.clear();
    s.act();
    EXPECT_EQ(t.ops("TOY_Widget"), s.ops) << s.what;
  }
  dlclose(lib);
}

TEST_F(Harness, ForbiddenUnloadKeepsTheProviderUntilAProviderThreadAllowsIt) {
  EXPECT_EQ(run("forbid").return_value.u, 0u);
  toy_->clear();
  // A refused unload must leave all four classes untouched. Had some adapters been ended before
  // the refusal was found, their operations would show here and the requests that follow would
  // meet a half-closed provider.
  EXPECT_EQ(h_.unload(), unload_result::busy);
  for (const char* cls : {"TOY_Job", "TOY_Widget", "TOY_WidgetJob", "TOY_Alert"})
    EXPECT_EQ(toy_->ops(cls), ops_list{}) << cls;
  // Still loaded and serving.
  std::vector<instance> widgets;
  EXPECT_EQ(h_.enumerate_instances(ns, "TOY_Widget", widgets), cim_error::ok);
  EXPECT_EQ(widgets.size(), 2u);
  EXPECT_EQ(h_.unload(), unload_result::busy);
  EXPECT_EQ(run("allow").return_value.u, 0u);
  // The journal is read after the harness has let the library go. The copied pointers stay
  // callable because the dlopen on the next line adds a handle that keeps the library mapped until
  // dlclose.
  toy t = *toy_;
  void* lib = dlopen(VLX_TOY_PROVIDER, RTLD_NOW | RTLD_LOCAL);
  t.clear();
  EXPECT_EQ(h_.unload(), unload_result::unloaded);
  for (const char* cls : {"TOY_Job", "TOY_Widget", "TOY_WidgetJob", "TOY_Alert"})
    EXPECT_EQ(t.ops(cls), (ops_list{"4", "2"})) << cls;
  dlclose(lib);
}

TEST_F(Harness, EnumerationsOfServedAndUnservedClasses) {
  std::vector<instance> got;
  ASSERT_EQ(h_.enumerate_instances(ns, "TOY_Widget", got), cim_error::ok);
  // The count is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(text_of(got[0].get("Name")), "alpha");
  EXPECT_EQ(got[0].name_space, ns);
  ASSERT_NE(got[0].get("Tags"), nullptr);
  EXPECT_EQ(got[0].get("Tags")->elems.size(), 2u);
  EXPECT_EQ(got[0].get("Level")->u, 5u);
  EXPECT_EQ(text_of(got[0].get("Lifetime")), "00000000000820.000000:000");
  // Created is present with a null value here, which differs from a property the instance lacks:
  // get would return no pointer for that.
  EXPECT_TRUE(got[0].get("Created")->null);
  // Nobody serves the root: its served subclasses when deep, none when not.
  ASSERT_EQ(h_.enumerate_instances(ns, "TOY_Base", got, true), cim_error::ok);
  // The two widgets and the two jobs. The three link instances of TOY_WidgetJob, enumerated
  // further down, are not among them.
  EXPECT_EQ(got.size(), 4u);
  // Uses the same list as before, so a result must replace what the caller passed in: 4 entries,
  // then 0, then 4 again. Appending would show at once.
  ASSERT_EQ(h_.enumerate_instances(ns, "TOY_Base", got, false), cim_error::ok);
  EXPECT_EQ(got.size(), 0u);
  // Class names are matched without regard to case, the ancestors' too.
  ASSERT_EQ(h_.enumerate_instances(ns, "toy_BASE", got, true), cim_error::ok);
  EXPECT_EQ(got.size(), 4u);
  ASSERT_EQ(h_.enumerate_instances(ns, "toy_widget", got, false), cim_error::ok);
  EXPECT_EQ(got.size(), 2u);
  std::vector<object_path> names;
  ASSERT_EQ(h_.enumerate_instance_names(ns, "TOY_WidgetJob", names), cim_error::ok);
  ASSERT_EQ(names.size(), 3u);
  // A reference key holds a whole path of its own, so the widget's Name is reached through ref.
  EXPECT_EQ(names[0].key("Widget")->ref->key("Name")->text, "alpha");
  // Three different refusals: a class that exists but serves no instances, a class that does not
  // exist, and a namespace that was not loaded, even though the class name in it would be known.
  EXPECT_EQ(h_.enumerate_instances(ns, "TOY_Alert", got), cim_error::not_supported);
  EXPECT_EQ(h_.enumerate_instances(ns, "TOY_None", got), cim_error::invalid_class);
  EXPECT_EQ(h_.enumerate_instances("other/ns", "TOY_Widget", got), cim_error::invalid_namespace);
}

TEST_F(Harness, AFailedEnumerationDeliversNothingAndABadEndIsAFailure) {
  struct row {
    const char* key;
    int32_t value;
  } rows[] = {{"enum", 70}, {"end_calls", 0}, {"end_calls", 2}};
  for (const auto& r : rows) {
    toy_->reset();
    toy_->script(r.key, r.value);
    // The list starts with one entry. Successful calls replace it, so a size of 1 afterwards shows
    // that the harness gathers the instances aside and hands them over only on success.
    std::vector<instance> got{instance{}};
    EXPECT_EQ(h_.enumerate_instances(ns, "TOY_Widget", got), cim_error::failed) << r.key;
    EXPECT_EQ(got.size(), 1u) << "the caller's list is left alone";
  }
}

TEST_F(Harness, ATraversalAnsweredUnsupportedMustNotBeClosed) {
  // With this script the provider declines the traversal and the answer comes from the kit's
  // fallback. The script stays set for the second half, where the provider declines and still
  // closes the result; that is reported as a failure instead of falling back.
  toy_->script("traversal", 1);
  std::vector<object_path> names;
  std::vector<instance> links;
  ASSERT_EQ(h_.associator_names(widget_path("alpha", 1), names), cim_error::ok);
  EXPECT_EQ(names.size(), 2u) << "the fallback answers";
  toy_->script("end_unsupported", 1);
  EXPECT_EQ(h_.associator_names(widget_path("alpha", 1), names), cim_error::failed);
  EXPECT_EQ(h_.references(widget_path("alpha", 1), links), cim_error::failed);
}

TEST_F(Harness, GetInstanceAndWhatIsNotSupported) {
  // The script value is the status given to op 5: with 0 the provider's own answer counts, with 61
  // the kit goes on to op 6 and searches the enumeration. An empty list of operations means that
  // the harness refused the path itself and the provider was never called.
  struct row {
    const char* what;
    int32_t script;
    object_path path;
    cim_error want;
    ops_list ops;
  } rows[] = {
      {"found by the provider", 0, widget_path("beta", 2), cim_error::ok, {"5"}},
      {"found by the kit's enumeration", 61, widget_path("beta", 2), cim_error::ok, {"5", "6"}},
      {"not found", 0, widget_path("beta", 9), cim_error::not_found, {"5"}},
      {"not found by the enumeration", 61, widget_path("beta", 9), cim_error::not_found,
       {"5", "6"}},
      {"a missing key", 0, {ns, "TOY_Widget", {{"Name", value::string("beta")}}},
       cim_error::invalid_parameter, {}},
      {"a key of the wrong type", 0,
       {ns, "TOY_Widget", {{"Name", value::string("beta")}, {"Slot", value::string("2")}}},
       cim_error::invalid_parameter, {}},
      {"an unknown class", 0, {ns, "TOY_None", {}}, cim_error::invalid_class, {}},
      {"an unknown namespace", 0, {"elsewhere", "TOY_Widget", widget_path("beta", 2).keys},
       cim_error::invalid_namespace, {}},
  };
  for (const auto& r : rows) {
    // Set for each row, also when it is 0, so that the 61 of an earlier row does not carry over.
    // The journal is cleared after it for the same reason.
    toy_->script("get_instance", r.script);
    toy_->clear();
    instance got;
    EXPECT_EQ(h_.get_instance(r.path, got), r.want) << r.what;
    EXPECT_EQ(toy_->ops("TOY_Widget"), r.ops) << r.what;
    if (r.want == cim_error::ok) {
      EXPECT_EQ(text_of(got.get("Caption")), "second widget") << r.what;
    }
  }
  toy_->clear();
  // An instance with nothing but its keys is enough, since the provider declines the operation in
  // any case.
  instance w;
  w.class_name = "TOY_Widget";
  w.name_space = ns;
  w.properties = widget_path("gamma", 3).keys;
  EXPECT_EQ(h_.create_instance(w), cim_error::not_supported);
  EXPECT_EQ(h_.modify_instance(widget_path("alpha", 1), w), cim_error::not_supported);
  EXPECT_EQ(h_.delete_instance(widget_path("alpha", 1)), cim_error::not_supported);
  // Unlike the bad paths above, these three requests do reach the provider, which itself answers
  // that it does not support them. The order is that of the calls: create, modify, delete.
  EXPECT_EQ(toy_->ops("TOY_Widget"), (ops_list{"7", "9", "8"}));
}

// Sorted because a traversal may deliver its paths in any order; the expected lists are written in
// sorted order as well.
std::vector<std::string> key_texts(const std::vector<object_path>& paths, const char* key) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(text_of(p.key(key)));
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Harness, TraversalsByTheProviderAndByTheKitsFallback) {
  using names = std::vector<std::string>;
  const names both_jobs = {"job-1", "job-2"};
  // Filters are seen from widget alpha, which plays the role Widget in its links, with the jobs at
  // the far end in the role Job. So role "Job" or result role "Widget" must give nothing, while
  // the class filter also accepts an ancestor such as TOY_Base.
  struct row {
    const char* what;
    std::string result_class, role, result_role;
    names jobs;
  } rows[] = {
      {"no filter", "", "", "", both_jobs},
      {"role of the source", "", "Widget", "", both_jobs},
      {"a role the source does not play", "", "Job", "", {}},
      {"result role", "", "", "Job", both_jobs},
      {"the source's own role as result role", "", "", "Widget", {}},
      {"result class", "TOY_Job", "", "", both_jobs},
      {"an ancestor as result class", "TOY_Base", "", "", both_jobs},
      {"a result class of no far end", "TOY_Widget", "", "", {}},
  };
  // The whole table runs twice, first answered by the provider and then by the kit's fallback.
  // Both ways must give the same results, so a filter rule changed in one of them fails here until
  // the other follows.
  for (int32_t traversal : {0, 1}) {
    toy_->reset();
    toy_->script("traversal", traversal);
    for (const auto& r : rows) {
      const std::string what = std::string(r.what) + (traversal ? " (fallback)" : "");
      std::vector<object_path> got;
      ASSERT_EQ(h_.associator_names(widget_path("alpha", 1), got, "", r.result_class, r.role,
                                    r.result_role),
                cim_error::ok)
          << what;
      EXPECT_EQ(key_texts(got, "InstanceID"), r.jobs) << what;
      std::vector<instance> far;
      ASSERT_EQ(h_.associators(widget_path("alpha", 1), far, "", r.result_class, r.role,
                               r.result_role),
                cim_error::ok)
          << what;
      // Names and instances are asked for separately, so their counts must agree for each filter.
      ASSERT_EQ(far.size(), r.jobs.size()) << what;
      for (const auto& i : far) {
        // The far end as its own provider serves it, not the link's copy.
        EXPECT_EQ(text_of(i.get("Caption")), "<null>") << what;
        EXPECT_NE(i.get("JobState"), nullptr);
      }
    }
    std::vector<instance> links;
    ASSERT_EQ(h_.references(widget_path("alpha", 1), links), cim_error::ok);
    // The toy has three links: alpha with job-1, alpha with job-2, and beta with job-2. That gives
    // 2 for alpha, 2 for job-2 and 1 for job-1 in the checks that follow.
    EXPECT_EQ(links.size(), 2u);
    ASSERT_EQ(h_.references(widget_path("alpha", 1), links, "TOY_WidgetJob", "Job"), cim_error::ok);
    // Alpha is the Widget end of its links, so asking for those where it plays Job finds none.
    // That is an empty success, not an error.
    EXPECT_EQ(links.size(), 0u);
    ASSERT_EQ(h_.references(job_path("job-2"), links, "", "Job"), cim_error::ok);
    EXPECT_EQ(links.size(), 2u);
    ASSERT_EQ(h_.references(widget_path("alpha", 1), links, "TOY_Job"), cim_error::ok);
    EXPECT_EQ(links.size(), 0u) << "a class that is no association";
    std::vector<object_path> link_names;
    ASSERT_EQ(h_.reference_names(job_path("job-1"), link_names), cim_error::ok);
    ASSERT_EQ(link_names.size(), 1u);
    EXPECT_EQ(link_names[0].class_name, "TOY_WidgetJob");
    std::vector<instance> widgets;
    // The third argument is the association class to go through, here the only one the toy links
    // with. Job-2 leads back to both widgets.
    ASSERT_EQ(h_.associators(job_path("job-2"), widgets, "TOY_WidgetJob"), cim_error::ok);
    std::vector<std::string> captions;
    for (const auto& w : widgets) captions.push_back(text_of(w.get("Caption")));
    std::sort(captions.begin(), captions.end());
    EXPECT_EQ(captions, (names{"first widget", "second widget"}));
  }
  std::vector<object_path> none;
  EXPECT_EQ(h_.associator_names({ns, "TOY_None", {}}, none), cim_error::invalid_class);
  EXPECT_EQ(h_.associator_names({"elsewhere", "TOY_Job", job_path("job-1").keys}, none),
            cim_error::invalid_namespace);
}

TEST_F(Harness, TraversalsSendTheirOperationsInOrder) {
  // Operation 14 stands behind associator_names, 15 behind both references and reference_names,
  // and 16 behind associators. When the provider declines, op 6 follows to enumerate the links;
  // associators first falls back to 14 and then to 6.
  struct row {
    int32_t traversal;
    std::function<void(harness&)> call;
    ops_list ops;
  } rows[] = {
      {1, [](harness& h) { std::vector<instance> o; h.associators(widget_path("alpha", 1), o); },
       {"16", "14", "6"}},
      {1, [](harness& h) { std::vector<object_path> o; h.associator_names(widget_path("alpha", 1), o); },
       {"14", "6"}},
      {1, [](harness& h) { std::vector<instance> o; h.references(widget_path("alpha", 1), o); },
       {"15", "6"}},
      {1, [](harness& h) { std::vector<object_path> o; h.reference_names(widget_path("alpha", 1), o); },
       {"15", "6"}},
      {0, [](harness& h) { std::vector<instance> o; h.associators(widget_path("alpha", 1), o); },
       {"16"}},
      {0, [](harness& h) { std::vector<object_path> o; h.reference_names(widget_path("alpha", 1), o); },
       {"15"}},
  };
  for (const auto& r : rows) {
    toy_->script("traversal", r.traversal);
    toy_->clear();
    r.call(h_);
    // Looks at the association class alone. Fetching the far ends from their own class is
    // journalled under TOY_Job and does not appear in these lists.
    EXPECT_EQ(toy_->ops("TOY_WidgetJob"), r.ops);
  }
}

TEST_F(Harness, InvokeMethod) {
  const named_values configure_in = {
      {"Mode", value::unsigned_of(MI_UINT16, 3)},
      {"Data", value::array_of(MI_UINT8, {value::unsigned_of(MI_UINT8, 1),
                                          value::unsigned_of(MI_UINT8, 2),
                                          value::unsigned_of(MI_UINT8, 3)})}};
  // The rows with reaches_provider false are refused by the harness from its knowledge of the
  // class: the method's name, each parameter's name, type and direction, and the target's keys.
  // For the others the scripted status decides what the client sees.
  struct row {
    const char* what;
    int32_t status;
    const char* method;
    named_values in;
    object_path target;
    cim_error want;
    bool reaches_provider;
  } rows[] = {
      {"success", 0, "Configure", configure_in, widget_path("alpha", 1), cim_error::ok, true},
      {"method name in any case", 0, "CONFIGURE", configure_in, widget_path("alpha", 1),
       cim_error::ok, true},
      {"failed", 130, "Configure", configure_in, widget_path("alpha", 1), cim_error::failed, true},
      {"not supported", 131, "Configure", configure_in, widget_path("alpha", 1),
       cim_error::not_supported, true},
      {"access denied", 132, "Configure", configure_in, widget_path("alpha", 1),
       cim_error::access_denied, true},
      {"a served operation answered as not served", -1, "Configure", configure_in,
       widget_path("alpha", 1), cim_error::not_supported, true},
      {"an unknown method", 0, "Explode", {}, widget_path("alpha", 1),
       cim_error::method_not_found, false},
      {"a wrong parameter type", 0, "Configure", {{"Mode", value::unsigned_of(MI_UINT32, 3)}},
       widget_path("alpha", 1), cim_error::invalid_parameter, false},
      {"an unknown parameter", 0, "Configure", {{"Bogus", value::unsigned_of(MI_UINT16, 3)}},
       widget_path("alpha", 1), cim_error::invalid_parameter, false},
      {"an OUT parameter given as input", 0, "Configure", {{"Label", value::string("x")}},
       widget_path("alpha", 1), cim_error::invalid_parameter, false},
      {"a target without its keys", 0, "Configure", configure_in,
       {ns, "TOY_Widget", {{"Name", value::string("alpha")}}}, cim_error::invalid_parameter,
       false},
  };
  for (const auto& r : rows) {
    toy_->script("method", r.status);
    toy_->clear();
    method_result got;
    EXPECT_EQ(h_.invoke_method(r.target, r.method, r.in, got), r.want) << r.what;
    // The journal has the method's name as the class spells it, so the CONFIGURE row also expects
    // "10 Configure". A refused row must leave it empty, which proves that the provider's code was
    // not entered with bad arguments.
    EXPECT_EQ(toy_->ops("TOY_Widget"),
              r.reaches_provider ? ops_list{"10 Configure"} : ops_list{})
        << r.what;
    // Results are looked at for successful calls only; got is fresh in each row, so nothing from
    // an earlier call can stand in.
    if (r.want != cim_error::ok) continue;
    EXPECT_EQ(got.return_value, value::unsigned_of(MI_UINT32, 6)) << r.what;
    // Three of the four parameters come back, in the class's order: Label, Job and Data. Mode is
    // input only and must not appear among them.
    ASSERT_EQ(got.out.size(), 3u) << r.what;
    EXPECT_EQ(got.out[0].first, "Label");
    EXPECT_EQ(got.out[0].second, value::string("configured alpha mode 3"));
    // The job the method left in its OUT reference comes back as its path.
    EXPECT_EQ(got.out[1].first, "Job");
    ASSERT_EQ(got.out[1].second.type, MI_REFERENCE);
    ASSERT_TRUE(got.out[1].second.ref);
    EXPECT_EQ(print_model_path(*got.out[1].second.ref), "TOY_Job.InstanceID=\"job-1\"");
    // Checked apart from the printed path, because the printed form carries no namespace.
    EXPECT_EQ(got.out[1].second.ref->name_space, ns);
    EXPECT_EQ(got.out[2].first, "Data");
    // Data is both input and output. The method returns the bytes 1, 2, 3 in reverse, so an input
    // merely handed back unchanged would fail.
    EXPECT_EQ(got.out[2].second,
              value::array_of(MI_UINT8, {value::unsigned_of(MI_UINT8, 3),
                                         value::unsigned_of(MI_UINT8, 2),
                                         value::unsigned_of(MI_UINT8, 1)}));
  }
}

TEST_F(Harness, IndicationsAreEnabledOnceAndArriveInOrder) {
  EXPECT_EQ(h_.enable_indications(ns, "TOY_Alert"), cim_error::ok);
  EXPECT_EQ(h_.enable_indications(ns, "TOY_Alert"), cim_error::ok);
  // Two requests, one operation: the second enable finds the class already on and succeeds without
  // calling the provider. Disabling below behaves in the same way.
  EXPECT_EQ(toy_->ops("TOY_Alert"), ops_list{"11"});
  EXPECT_EQ(run("alerts", 3).return_value.u, 0u);
  // Waiting comes before taking, because run returning does not by itself prove that the
  // indications have arrived at the harness.
  ASSERT_TRUE(h_.wait_indications(3, guard));
  auto got = h_.take_indications();
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].class_name, "TOY_Alert");
    EXPECT_EQ(got[i].name_space, ns);
    EXPECT_EQ(text_of(got[i].get("AlertID")), "alert-" + std::to_string(i));
    EXPECT_EQ(text_of(got[i].get("Message")), "message " + std::to_string(i));
    // Severities run from 1 while the alert numbers run from 0, so alert-0 has severity 1 and
    // alert-2 has severity 3. The delivery tests further down count on these values.
    EXPECT_EQ(*got[i].get("Severity"), value::unsigned_of(MI_UINT16, i + 1));
  }
  toy_->clear();
  EXPECT_EQ(h_.disable_indications(ns, "TOY_Alert"), cim_error::ok);
  EXPECT_EQ(h_.disable_indications(ns, "TOY_Alert"), cim_error::ok);
  EXPECT_EQ(toy_->ops("TOY_Alert"), ops_list{"12"});
  // The method still succeeds with indications off; the alerts it was asked for are simply not
  // delivered.
  EXPECT_EQ(run("alerts", 2).return_value.u, 0u);
  EXPECT_TRUE(h_.take_indications().empty()) << "the handler is gone";
  EXPECT_EQ(h_.enable_indications(ns, "TOY_Widget"), cim_error::not_supported);
}

TEST_F(Harness, ThreadsSeeTheKitContextAndTheClockIsTheBrokers) {
  EXPECT_EQ(run("context").out[0].second, value::string("yes"));
  // 2026-12-29 10:30:45.123456 UTC.
  h_.fix_clock(1798540245123456, 60);
  EXPECT_EQ(run("now").out[0].second, value::string("20261229113045.123456+060"));
  h_.fix_clock(1798540245123456, -300);
  EXPECT_EQ(run("now").out[0].second, value::string("20261229053045.123456-300"));
  h_.release_clock();
  // Compared with the last fixed value just to show that the clock is running again; the real time
  // cannot be written down in advance.
  EXPECT_NE(run("now").out[0].second, value::string("20261229053045.123456-300"));
}

TEST_F(Harness, WakeEndsAnHourLongSleepAtOnce) {
  EXPECT_EQ(run("sleep", 3600).return_value.u, 0u);
  EXPECT_EQ(run("wake").return_value.u, 0u);
  // Counts sleeps that have ended, so returning true already means the hour was cut short. How
  // long it took is checked below with a wide margin for a busy machine.
  ASSERT_TRUE(h_.wait_sleeps(1, guard)) << "the sleep was not woken";
  // Has to come before the check of threads_running and before the end of the test: a provider
  // thread that still runs makes the unload in TearDown fail.
  EXPECT_EQ(run("join").return_value.u, 0u);
  auto sleeps = h_.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].asked_usec, 3600ull * 1000000);
  EXPECT_TRUE(sleeps[0].woken);
  EXPECT_LT(sleeps[0].slept_usec, 30ull * 1000000);
  EXPECT_EQ(h_.threads_running(), 0u);
}

TEST_F(Harness, AThreadIsCountedAsSleepingOnlyWhileItsSleepLasts) {
  EXPECT_EQ(h_.sleeping(), 0u);
  EXPECT_EQ(run("sleep", 3600).return_value.u, 0u);
  // wait_sleeping waits for sleeps under way, wait_sleeps for sleeps that have ended. Waiting here
  // first makes certain that the wake finds the thread asleep, and that the two checks after it
  // look at a sleep in progress.
  ASSERT_TRUE(h_.wait_sleeping(1, guard)) << "the thread never went to sleep";
  EXPECT_EQ(h_.sleeping(), 1u);
  EXPECT_TRUE(h_.sleeps().empty()) << "a sleep ended before its hour";
  EXPECT_EQ(run("wake").return_value.u, 0u);
  ASSERT_TRUE(h_.wait_sleeps(1, guard));
  // Read straight after wait_sleeps returns, so the harness must take the thread out of the
  // sleeping count no later than it reports the sleep as ended.
  EXPECT_EQ(h_.sleeping(), 0u);
  EXPECT_EQ(run("join").return_value.u, 0u);
}

// Same fixture with provider sleeps shortened a thousandfold, so a test can let one run to its
// natural end.
class ScaledHarness : public Harness {
 protected:
  ScaledHarness() : Harness(1000) {}
};

TEST_F(ScaledHarness, AFifteenSecondSleepTakesFifteenMilliseconds) {
  EXPECT_EQ(run("sleep", 15).return_value.u, 0u);
  ASSERT_TRUE(h_.wait_sleeps(1, guard));
  EXPECT_EQ(run("join").return_value.u, 0u);
  auto sleeps = h_.sleeps();
  ASSERT_EQ(sleeps.size(), 1u);
  // What the provider asked for is kept unscaled, 15000000 microseconds, while slept_usec is time
  // that really passed: 15 s divided by 1000 gives at least 15000 microseconds. The upper bound is
  // loose on purpose, as a loaded machine may wake the thread late.
  EXPECT_EQ(sleeps[0].asked_usec, 15ull * 1000000);
  EXPECT_FALSE(sleeps[0].woken);
  EXPECT_GE(sleeps[0].slept_usec, 15000u);
  EXPECT_LT(sleeps[0].slept_usec, 15ull * 1000000);
}

TEST_F(Harness, AThreadStillRunningKeepsTheLibraryLoaded) {
  EXPECT_EQ(run("sleep", 3600).return_value.u, 0u);
  // The thread's code lies in the library, so unmapping it now would pull the code away from under
  // a running thread. The refusal leaves the harness loaded, and the unload can be asked for
  // again.
  EXPECT_EQ(h_.unload(), unload_result::threads_running);
  EXPECT_EQ(h_.threads_running(), 1u);
  EXPECT_TRUE(h_.loaded());
  // A server that shuts down ends the sleeps; then the library can go.
  h_.wake_all();
  // wake_all only ends the sleeps; the threads still need time to return. Unloading before they
  // are gone would be refused with threads_running once more.
  ASSERT_TRUE(h_.wait_threads_ended(guard));
  EXPECT_EQ(h_.unload(), unload_result::unloaded);
}

TEST_F(Harness, TheUpcallFromInsideAnOperationReturnsTheInstance) {
  // Peer looks up the widget named in Other by calling back into the harness while invoke_method
  // is still under way. The harness must therefore be able to serve that inner request, and must
  // not hold a lock across the provider call that the upcall needs.
  auto found = call(widget_path("alpha", 1), "Peer",
                    {{"Other", value::reference(widget_path("beta", 2))}});
  EXPECT_EQ(found.return_value, value::unsigned_of(MI_UINT32, 0));
  EXPECT_EQ(found.out[0].second, value::string("second widget"));
  // The same object as target and as peer: a lookup of the very instance whose method is running
  // must work too.
  auto self = call(widget_path("alpha", 1), "Peer",
                   {{"Other", value::reference(widget_path("alpha", 1))}});
  EXPECT_EQ(self.out[0].second, value::string("first widget"));
  auto missing = call(widget_path("alpha", 1), "Peer",
                      {{"Other", value::reference(widget_path("omega", 9))}});
  // A missing peer is an ordinary outcome of the method, reported by return value 1 and a null
  // text. The CIM operation as such succeeds, which call() checks by its default.
  EXPECT_EQ(missing.return_value, value::unsigned_of(MI_UINT32, 1));
  EXPECT_TRUE(missing.out[0].second.null);
}

TEST_F(Harness, RequestsFromEightThreadsAtOnce) {
  // Set before the threads start, so that each of them sees the same script and the odd ones go
  // through the kit's fallback with its further operations.
  toy_->script("traversal", 1);
  // The threads only count their faults and the main thread does the single check after joining
  // them. Eight threads with 20 rounds each make 80 traversals mixed with 80 pairs of a get and a
  // method call.
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (t % 2) {
          std::vector<instance> far;
          if (h_.associators(widget_path("alpha", 1), far) != cim_error::ok || far.size() != 2)
            ++faults;
        } else {
          instance got;
          method_result r;
          if (h_.get_instance(widget_path("beta", 2), got) != cim_error::ok ||
              h_.invoke_method(widget_path("alpha", 1), "Configure",
                               {{"Mode", value::unsigned_of(MI_UINT16, 1)}},
                               r) != cim_error::ok)
            ++faults;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST_F(Harness, ModelPathsRoundTripAndAreCheckedAgainstTheServedClasses) {
  // A name with a quote, a backslash and a comma: the first two must be escaped in the printed
  // form, while the comma stays as it is and must not be taken for the end of the key.
  object_path odd = widget_path("a\"b\\c,d", 4);
  auto text = print_model_path(odd);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"(TOY_Widget.Name="a\"b\\c,d",Slot=4)");
  object_path back;
  ASSERT_EQ(h_.parse_path(ns, *text, back), cim_error::ok);
  EXPECT_EQ(back, odd);

  // The value of a reference key is itself a printed path, put in quotes, so its own quotes are
  // escaped once more. Reading and printing must each handle that nesting, or the round trip below
  // would not give the same text.
  const std::string link =
      R"(TOY_WidgetJob.Widget="TOY_Widget.Name=\"alpha\",Slot=1",Job="TOY_Job.InstanceID=\"job-2\"")";
  object_path link_path;
  ASSERT_EQ(h_.parse_path(ns, link, link_path), cim_error::ok);
  EXPECT_EQ(print_model_path(link_path), link);
  instance got;
  ASSERT_EQ(h_.get_instance(link_path, got), cim_error::ok);
  EXPECT_EQ(text_of(got.get("Note")), "link 0-1");

  // Among these are a missing key, a property that is no key, a negative and a malformed number
  // for an unsigned key, an unclosed quote, and an inner path that lacks a key. An unknown class
  // counts as invalid_parameter here as well, unlike in the operations, where it gives
  // invalid_class.
  for (const char* bad : {"TOY_Base.Caption=\"x\"", "TOY_Widget.Name=\"alpha\"",
                          "TOY_Widget.Name=\"alpha\",Slot=1,Level=5",
                          "TOY_Widget.Name=\"alpha\",Slot=-1", "TOY_Widget.Name=\"alpha\",Slot=1x",
                          "TOY_Widget.Name=\"alpha,Slot=1", "TOY_Widget", "TOY_None.A=1",
                          "TOY_WidgetJob.Widget=\"TOY_Widget.Name=\\\"alpha\\\"\",Job=\"TOY_Job.InstanceID=\\\"j\\\"\""}) {
    object_path p;
    EXPECT_EQ(h_.parse_path(ns, bad, p), cim_error::invalid_parameter) << bad;
  }
  object_path p;
  EXPECT_EQ(h_.parse_path("elsewhere", *text, p), cim_error::invalid_namespace);
}

TEST_F(Harness, ClassesComeFromTheProvidersRepository) {
  class_info c;
  ASSERT_EQ(h_.get_class(ns, "toy_widget", c), cim_error::ok);
  // Asked for in lower case, but the answer carries the name as the provider's repository spells
  // it.
  EXPECT_EQ(c.name, "TOY_Widget");
  EXPECT_EQ(c.super_class, "TOY_Base");
  EXPECT_EQ(c.kind, MI_KIND_CLASS);
  EXPECT_EQ(c.num_keys, 2u);
  ASSERT_EQ(c.features.size(), 13u);
  EXPECT_EQ(c.features[0].name, "Caption");
  // Caption comes from TOY_Base: inherited features stand before the class's own and lack the
  // LOCAL flag. The checks by index after this depend on that order.
  EXPECT_FALSE(c.features[0].flags & MI_FLAG_LOCAL);
  EXPECT_TRUE(c.features[1].flags & MI_FLAG_KEY);
  EXPECT_TRUE(c.features[3].flags & MI_FLAG_WRITE);
  EXPECT_EQ(c.features[5].type, MI_STRING);
  EXPECT_TRUE(c.features[5].is_array);
  EXPECT_EQ(c.features[9].type, MI_INSTANCE);
  // Points into c, so it must not be used after the next get_class refills c.
  const feature_info* configure = c.feature("Configure");
  ASSERT_NE(configure, nullptr);
  EXPECT_EQ(configure->type, MI_UINT32);
  ASSERT_EQ(configure->parameters.size(), 4u);
  EXPECT_EQ(configure->parameters[2].ref_class, "TOY_Job");
  // Masks out the other flags and looks at direction alone: parameter 2, the job, is output only,
  // and parameter 3 goes both ways.
  EXPECT_EQ(configure->parameters[2].flags & (MI_FLAG_IN | MI_FLAG_OUT), MI_FLAG_OUT);
  EXPECT_EQ(configure->parameters[3].flags & (MI_FLAG_IN | MI_FLAG_OUT),
            MI_FLAG_IN | MI_FLAG_OUT);
  ASSERT_EQ(h_.get_class(ns, "TOY_WidgetJob", c), cim_error::ok);
  EXPECT_EQ(c.kind, MI_KIND_ASSOCIATION);
  EXPECT_EQ(c.features[0].ref_class, "TOY_Widget");
  EXPECT_EQ(h_.get_class(ns, "TOY_None", c), cim_error::invalid_class);
  std::vector<std::string> names;
  ASSERT_EQ(h_.enumerate_class_names(ns, names), cim_error::ok);
  // The order is part of the check. It is not alphabetical: the base class comes first and the
  // indication class last.
  EXPECT_EQ(names, (std::vector<std::string>{"TOY_Base", "TOY_Job", "TOY_Widget",
                                             "TOY_WidgetJob", "TOY_Alert"}));
}

// ---- the interop namespace's filters, destinations and subscriptions ----

const char* const interop = "root/interop";

// Gives just the Name of the four keys; the server adds the others, as the create test checks
// through SystemName. An empty name leaves the property out entirely, which is how the row for a
// missing Name is made.
instance filter(const std::string& name, const std::string& query, const char* language = "WQL") {
  instance i{"CIM_IndicationFilter", interop, {}};
  if (!name.empty()) i.properties.emplace_back("Name", value::string(name));
  i.properties.emplace_back("Query", value::string(query));
  i.properties.emplace_back("QueryLanguage", value::string(language));
  return i;
}

// Persistence 2 is permanent and survives a restart, 3 is transient; the create test shows 1 being
// refused. Protocol 2 is the one accepted there, and 3 is refused.
instance destination(const std::string& name, const std::string& url, std::uint64_t persistence = 2,
                     std::uint64_t protocol = 2) {
  return {"CIM_ListenerDestinationCIMXML", interop,
          {{"Name", value::string(name)}, {"Destination", value::string(url)},
           {"PersistenceType", value::unsigned_of(MI_UINT16, persistence)},
           {"Protocol", value::unsigned_of(MI_UINT16, protocol)}}};
}

// All four keys of a filter or destination, as the server completes them. Needed wherever an
// object is named, since a path has to be complete even though creating the object takes the Name
// alone.
object_path system_path(const char* cls, const std::string& name, const std::string& host) {
  return {interop, cls,
          {{"SystemCreationClassName", value::string("CIM_ComputerSystem")},
           {"SystemName", value::string(host)}, {"CreationClassName", value::string(cls)},
           {"Name", value::string(name)}}};
}

std::string host_name() {
  char host[256] = {};
  // The array starts zeroed and its last byte is never offered to gethostname, so the result ends
  // in a zero even if a long name is cut.
  gethostname(host, sizeof host - 1);
  return host;
}

object_path filter_path(const std::string& name) {
  return system_path("CIM_IndicationFilter", name, host_name());
}
object_path destination_path(const std::string& name) {
  return system_path("CIM_ListenerDestinationCIMXML", name, host_name());
}

// State 2 is an enabled subscription and 4 a disabled one; the create test expects 3 to be
// refused. The references point to complete paths, so filter and destination must exist under this
// host's name.
instance subscription(const std::string& f, const std::string& d, std::uint64_t state = 2) {
  return {"CIM_IndicationSubscription", interop,
          {{"Filter", value::reference(filter_path(f))},
           {"Handler", value::reference(destination_path(d))},
           {"SubscriptionState", value::unsigned_of(MI_UINT16, state)}}};
}

// The two references are the whole key. The state is not part of it, so creating the same pair
// with another state is answered with already_exists.
object_path subscription_path(const std::string& f, const std::string& d) {
  return {interop, "CIM_IndicationSubscription",
          {{"Filter", value::reference(filter_path(f))},
           {"Handler", value::reference(destination_path(d))}}};
}

// The toy provider with the interop namespace, its deliveries recorded.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so this must be a writable array. Each test gets its
    // own directory, which keeps stored filters and subscriptions of one test out of the next.
    char dir[] = "/tmp/vlx-interop-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    state_ = dir;
    // A failed ASSERT inside start() returns from start() alone; the wrapper makes it end SetUp
    // too.
    ASSERT_NO_FATAL_FAILURE(start());
  }
  void TearDown() override {
    // The harness goes first, so that nothing can use the state directory any more when it is
    // removed.
    stop();
    EXPECT_EQ(std::system(("rm -rf '" + state_ + "'").c_str()), 0);
  }
  // Also serves as the restart: called after stop(), it loads a new harness over the same state
  // directory. It does not clear the journal, so a test can see which operations the load itself
  // caused.
  void start() {
    harness::options o;
    o.interop.state_dir = state_;
    // Deliveries are recorded in place of being sent, so the listener URLs in these tests need
    // nobody behind them. The lock is there because the harness may call from a thread other than
    // the test's.
    o.interop.deliver = [this](const delivery& d) {
      std::lock_guard<std::mutex> hold(mutex_);
      deliveries_.push_back(d);
    };
    o.interop.forget = [this](const std::string& s) {
      std::lock_guard<std::mutex> hold(mutex_);
      forgotten_.push_back(s);
    };
    h_ = std::make_unique<harness>(o);
    ASSERT_EQ(h_->load(VLX_TOY_PROVIDER, {ns, interop}), cim_error::ok) << h_->load_message();
    toy_ = std::make_unique<toy>(h_->library());
  }
  void stop() {
    // A test may stop the harness itself, and TearDown then calls this again with h_ already
    // empty.
    if (!h_) return;
    if (h_->loaded()) {
      EXPECT_EQ(h_->unload(), unload_result::unloaded);
    }
    // Done here and not left to the destructor: members are destroyed in reverse order, so the
    // mutex and the lists used by the callbacks would go before h_.
    h_.reset();
  }
  // Drops the path of the created object and keeps the status. The message is written on success
  // as well, so a caller never reads the text of an earlier call.
  cim_error create(const instance& i, std::string* message = nullptr) {
    object_path unused;
    std::string why;
    const cim_error e = h_->create_instance(i, unused, why);
    if (message) *message = why;
    return e;
  }
  // Raises n toy alerts (Severity 1..n) and waits until the harness has them.
  void raise(std::uint32_t n) {
    method_result r;
    ASSERT_EQ(h_->invoke_method(widget_path("alpha", 1), "Run",
                                {{"Action", value::string("alerts")},
                                 {"Seconds", value::unsigned_of(MI_UINT32, n)}},
                                r),
              cim_error::ok);
    ASSERT_TRUE(h_->wait_indications(n, guard));
    // Empties the harness's list, which keeps the alerts of one raise out of the next. The
    // subscriptions' deliveries are recorded separately in deliveries_ and stay.
    h_->take_indications();
  }
  // The severities delivered to each destination (by Name), in order.
  std::map<std::string, std::vector<std::uint64_t>> delivered() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::map<std::string, std::vector<std::uint64_t>> out;
    for (const auto& d : deliveries_) {
      // The destination arrives as a printed path and its Name becomes the map key. One that
      // cannot be read, or has no Name, is gathered under "?" so that it fails the comparison
      // instead of vanishing.
      auto p = parse_model_path(d.destination);
      const std::string name = p && p->key("Name") ? p->key("Name")->text : "?";
      out[name].push_back(d.indication.get("Severity")->u);
    }
    // Each call reports what came since the one before. A destination that got nothing has no
    // entry at all, not an empty one.
    deliveries_.clear();
    return out;
  }
  std::size_t count(const char* cls) {
    std::vector<object_path> names;
    EXPECT_EQ(h_->enumerate_instance_names(interop, cls, names), cim_error::ok);
    return names.size();
  }

  std::string state_;
  std::unique_ptr<harness> h_;
  std::unique_ptr<toy> toy_;
  // Guards deliveries_ and forgotten_, which the harness's callbacks fill while the test reads
  // them.
  std::mutex mutex_;
  std::vector<delivery> deliveries_;
  std::vector<std::string> forgotten_;
};

TEST_F(Interop, CreateGetEnumerateAndDeleteWithTheirRefusals) {
  enum class op { create, get, remove };
  struct row {
    const char* what;
    op action;
    instance inst;     // create
    object_path path;  // get, remove
    cim_error want;
    // Empty by default, and a search for an empty text always succeeds, so a row without it makes
    // no demand on the message.
    const char* says = "";
  };
  // The four instances below need something the helpers do not offer: no Name, the interop
  // namespace as source, another class, and a filter placed in the provider's namespace.
  instance unnamed = filter("", "SELECT * FROM TOY_Alert");
  instance elsewhere = filter("f-ns", "SELECT * FROM TOY_Alert");
  elsewhere.properties.emplace_back("SourceNamespace", value::string(interop));
  instance other_class{"CIM_IndicationHandlerCIMXML", interop, {{"Name", value::string("h")}}};
  instance in_provider_ns = filter("f-there", "SELECT * FROM TOY_Alert");
  in_provider_ns.name_space = ns;
  // The rows run in order over one store and build on each other. f1, f2, d1 and d2 are created
  // early and used later; the names f3 and d3 can be repeated because each row that uses them is
  // refused. Inserting or moving a row may change the results of those after it.
  const std::vector<row> rows = {
      {"a filter", op::create, filter("f1", "SELECT * FROM TOY_Alert WHERE Severity >= 2"), {},
       cim_error::ok},
      {"the same filter", op::create, filter("f1", "SELECT * FROM TOY_Alert"), {},
       cim_error::already_exists},
      {"a filter of DMTF:CQL", op::create, filter("f2", "SELECT * FROM TOY_Alert", "DMTF:CQL"), {},
       cim_error::ok},
      {"a filter without a Name", op::create, unnamed, {}, cim_error::invalid_parameter, "Name"},
      {"a projection", op::create, filter("f3", "SELECT Severity FROM TOY_Alert"), {},
       cim_error::invalid_parameter, "only SELECT *"},
      {"another language", op::create, filter("f3", "SELECT * FROM TOY_Alert", "CQL"), {},
       cim_error::invalid_parameter, "query language 'CQL'"},
      {"a class that raises nothing", op::create, filter("f3", "SELECT * FROM TOY_Widget"), {},
       cim_error::invalid_parameter, "TOY_Widget, which is no indication class"},
      {"a property the class lacks", op::create,
       filter("f3", "SELECT * FROM TOY_Alert WHERE Sevrity > 1"), {}, cim_error::invalid_parameter,
       "Sevrity"},
      {"the interop namespace as source", op::create, elsewhere, {}, cim_error::invalid_parameter,
       "source namespace"},
      {"a loopback destination", op::create, destination("d1", "http://127.0.0.1:9/listen"), {},
       cim_error::ok},
      {"a transient one on localhost", op::create, destination("d2", "http://localhost:9", 3), {},
       cim_error::ok},
      {"the same destination", op::create, destination("d1", "http://127.0.0.1:10"), {},
       cim_error::already_exists},
      {"a remote destination", op::create, destination("d3", "http://192.0.2.7:5988/"), {},
       cim_error::invalid_parameter, "loopback"},
      {"a remote IPv6 destination", op::create, destination("d3", "http://[2001:db8::1]:5988/"), {},
       cim_error::invalid_parameter, "--allow-remote-listeners"},
      {"not http", op::create, destination("d3", "ftp://127.0.0.1/"), {},
       cim_error::invalid_parameter, "http://"},
      {"credentials in the URL", op::create, destination("d3", "http://u:p@127.0.0.1/"), {},
       cim_error::invalid_parameter, "user or password"},
      {"another protocol", op::create, destination("d3", "http://127.0.0.1:9", 2, 3), {},
       cim_error::invalid_parameter, "Protocol"},
      {"another persistence", op::create, destination("d3", "http://127.0.0.1:9", 1), {},
       cim_error::invalid_parameter, "PersistenceType"},
      {"a subscription", op::create, subscription("f1", "d1"), {}, cim_error::ok},
      {"the same subscription", op::create, subscription("f1", "d1", 4), {},
       cim_error::already_exists},
      {"a missing filter", op::create, subscription("f9", "d1"), {}, cim_error::invalid_parameter,
       "no filter"},
      {"a missing handler", op::create, subscription("f1", "d9"), {}, cim_error::invalid_parameter,
       "no listener destination"},
      {"a state of neither", op::create, subscription("f2", "d1", 3), {},
       cim_error::invalid_parameter, "SubscriptionState"},
      {"another interop class", op::create, other_class, {}, cim_error::not_supported},
      {"a filter in the provider's namespace", op::create, in_provider_ns, {},
       cim_error::invalid_class},
      {"the filter", op::get, {}, filter_path("f1"), cim_error::ok},
      {"a filter never made", op::get, {}, filter_path("f9"), cim_error::not_found},
      {"the subscription", op::get, {}, subscription_path("f1", "d1"), cim_error::ok},
      {"a named filter", op::remove, {}, filter_path("f1"), cim_error::failed, "subscription"},
      {"a named destination", op::remove, {}, destination_path("d1"), cim_error::failed,
       "subscription"},
      {"an unnamed filter", op::remove, {}, filter_path("f2"), cim_error::ok},
      {"it again", op::remove, {}, filter_path("f2"), cim_error::not_found},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string message;
    instance got;
    switch (r.action) {
      case op::create: EXPECT_EQ(create(r.inst, &message), r.want) << message; break;
      // get_instance gives no message, so a get row must leave its expected text empty.
      case op::get: EXPECT_EQ(h_->get_instance(r.path, got), r.want); break;
      case op::remove: EXPECT_EQ(h_->delete_instance(r.path, message), r.want) << message; break;
    }
    EXPECT_NE(message.find(r.says), std::string::npos) << message;
  }
  // What is left, as each class enumerates it; the server filled the keys
  // the client left out.
  EXPECT_EQ(count("CIM_IndicationFilter"), 1u);
  EXPECT_EQ(count("CIM_ListenerDestinationCIMXML"), 2u);
  // The same two destinations, found by asking for the superclass.
  EXPECT_EQ(count("CIM_ListenerDestination"), 2u);
  EXPECT_EQ(count("CIM_IndicationSubscription"), 1u);
  std::vector<instance> subs;
  ASSERT_EQ(h_->enumerate_instances(interop, "CIM_IndicationSubscription", subs), cim_error::ok);
  ASSERT_EQ(subs.size(), 1u);
  const value* f = subs[0].get("Filter");
  ASSERT_TRUE(f && f->ref);
  // The stored reference must equal the complete path, all four keys included.
  EXPECT_EQ(*f->ref, filter_path("f1"));
  EXPECT_EQ(f->ref->name_space, interop);
  instance got;
  ASSERT_EQ(h_->get_instance(filter_path("f1"), got), cim_error::ok);
  EXPECT_EQ(text_of(got.get("SystemName")), host_name());
  EXPECT_EQ(text_of(got.get("Query")), "SELECT * FROM TOY_Alert WHERE Severity >= 2");
  class_info c;
  ASSERT_EQ(h_->get_class(interop, "CIM_IndicationSubscription", c), cim_error::ok);
  EXPECT_EQ(c.num_keys, 2u);
  std::vector<std::string> names;
  ASSERT_EQ(h_->enumerate_class_names(interop, names), cim_error::ok);
  EXPECT_NE(std::find(names.begin(), names.end(), "CIM_IndicationFilter"), names.end());
  // The subscription goes, then what it named can.
  std::string message;
  // The order matters: as the table shows, a filter or destination that a subscription still names
  // cannot be deleted, so the subscription has to go first.
  EXPECT_EQ(h_->delete_instance(subscription_path("f1", "d1"), message), cim_error::ok);
  EXPECT_EQ(h_->delete_instance(filter_path("f1"), message), cim_error::ok) << message;
  EXPECT_EQ(h_->delete_instance(destination_path("d1"), message), cim_error::ok) << message;
  EXPECT_EQ(count("CIM_IndicationSubscription") + count("CIM_IndicationFilter"), 0u);
}

TEST_F(Interop, TheAlertClassIsEnabledWhileAnEnabledSubscriptionSelectsIt) {
  ASSERT_EQ(create(filter("all", "SELECT * FROM TOY_Alert")), cim_error::ok);
  ASSERT_EQ(create(filter("high", "SELECT * FROM TOY_Alert WHERE Severity > 2")), cim_error::ok);
  ASSERT_EQ(create(destination("d1", "http://127.0.0.1:9")), cim_error::ok);
  ASSERT_EQ(create(destination("d2", "http://127.0.0.1:9")), cim_error::ok);
  // From here on the journal holds what the subscriptions cause; the filters and destinations made
  // above are not part of the check.
  toy_->clear();
  struct row {
    const char* what;
    bool create_it;
    std::string f, d;
    std::uint64_t state;
    std::vector<std::string> calls;  // operations the alert class receives
  };
  // The number of enabled subscriptions goes 0, 1, 2, 2, 1, 0, 1 through the rows. The class is
  // switched on (11) when it leaves 0 and off (12) when it returns there; the disabled one never
  // counts, neither when it comes nor when it goes.
  const std::vector<row> rows = {
      {"a disabled subscription", true, "all", "d2", 4, {}},
      {"the first enabled one", true, "high", "d1", 2, {"11"}},
      {"a second enabled one", true, "all", "d1", 2, {}},
      {"the disabled one goes", false, "all", "d2", 4, {}},
      {"one of two enabled goes", false, "high", "d1", 2, {}},
      {"the last enabled one goes", false, "all", "d1", 2, {"12"}},
      {"an enabled one again", true, "all", "d1", 2, {"11"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string message;
    if (r.create_it) {
      ASSERT_EQ(create(subscription(r.f, r.d, r.state), &message), cim_error::ok) << message;
    } else {
      ASSERT_EQ(h_->delete_instance(subscription_path(r.f, r.d), message), cim_error::ok) << message;
    }
    EXPECT_EQ(toy_->ops("TOY_Alert"), r.calls);
    toy_->clear();
  }
  // The server's end turns the class off.
  stop();
}

TEST_F(Interop, EachSubscriptionGetsWhatItsFilterSelectsInOrder) {
  ASSERT_EQ(create(filter("high", "SELECT * FROM TOY_Alert WHERE Severity >= 2")), cim_error::ok);
  ASSERT_EQ(create(filter("all", "SELECT * FROM TOY_Alert")), cim_error::ok);
  ASSERT_EQ(create(filter("none", "SELECT * FROM TOY_Alert WHERE Severity > 9")), cim_error::ok);
  ASSERT_EQ(create(destination("d1", "http://127.0.0.1:9")), cim_error::ok);
  ASSERT_EQ(create(destination("d2", "http://127.0.0.1:9/2")), cim_error::ok);
  ASSERT_EQ(create(subscription("high", "d1")), cim_error::ok);
  ASSERT_EQ(create(subscription("all", "d2")), cim_error::ok);
  ASSERT_EQ(create(subscription("none", "d2")), cim_error::ok);
  ASSERT_EQ(create(subscription("all", "d1", 4)), cim_error::ok);
  ASSERT_NO_FATAL_FAILURE(raise(3));
  using got = std::map<std::string, std::vector<std::uint64_t>>;
  // The raised severities are 1, 2, 3. "high" passes 2 and 3 to d1, "all" passes each to d2, and
  // "none" adds nothing. Had the disabled subscription counted, d1 would also show 1.
  EXPECT_EQ(delivered(), (got{{"d1", {2, 3}}, {"d2", {1, 2, 3}}}));
  std::string message;
  ASSERT_EQ(h_->delete_instance(subscription_path("high", "d1"), message), cim_error::ok);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ASSERT_EQ(forgotten_.size(), 1u);
    // Deleting a subscription tells the delivery side to forget it, once and under its
    // interop_key, so that side can discard what is still queued for it.
    EXPECT_EQ(forgotten_[0], interop_key(subscription_path("high", "d1")));
  }
  ASSERT_NO_FATAL_FAILURE(raise(2));
  // d1 has no entry although a subscription to it still exists: the one left is disabled.
  EXPECT_EQ(delivered(), (got{{"d2", {1, 2}}}));
}

TEST_F(Interop, PermanentOnesOutliveTheServerAndTransientOnesDoNot) {
  ASSERT_EQ(create(filter("high", "SELECT * FROM TOY_Alert WHERE Severity >= 2")), cim_error::ok);
  ASSERT_EQ(create(destination("kept", "http://127.0.0.1:9")), cim_error::ok);
  // Persistence 3, so this destination must not come back after the restart, and neither must the
  // subscription that names it.
  ASSERT_EQ(create(destination("gone", "http://127.0.0.1:9", 3)), cim_error::ok);
  ASSERT_EQ(create(subscription("high", "kept")), cim_error::ok);
  ASSERT_EQ(create(subscription("high", "gone")), cim_error::ok);
  std::vector<instance> before;
  ASSERT_EQ(h_->enumerate_instances(interop, "CIM_IndicationFilter", before), cim_error::ok);
  stop();
  struct stat st {};
  EXPECT_NE(stat((state_ + "/" + interop_store::state_file + ".new").c_str(), &st), 0)
      << "no temporary file is left";
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<instance> after;
  ASSERT_EQ(h_->enumerate_instances(interop, "CIM_IndicationFilter", after), cim_error::ok);
  // Compared as whole instances, so each property of the filter has to come through the state file
  // unchanged and in the same order.
  EXPECT_EQ(after, before);
  EXPECT_EQ(count("CIM_ListenerDestinationCIMXML"), 1u);
  instance kept;
  EXPECT_EQ(h_->get_instance(subscription_path("high", "kept"), kept), cim_error::ok);
  EXPECT_EQ(h_->get_instance(subscription_path("high", "gone"), kept), cim_error::not_found);
  const auto ops = toy_->ops("TOY_Alert");
  // start() leaves the journal alone, so it shows the load: one enable for the one subscription
  // that came back, and no disable.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "11"), 1) << "enabled again at load";
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "12"), 0);
  ASSERT_NO_FATAL_FAILURE(raise(3));
  EXPECT_EQ(delivered(), (std::map<std::string, std::vector<std::uint64_t>>{{"kept", {2, 3}}}));
  // A state file that cannot be read stops the load and stays as it is.
  stop();
  const std::string file = state_ + "/" + interop_store::state_file;
  std::string text;
  {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  for (const std::string& broken : {text + "CIM_IndicationFilter\tName\n",
                                    text + "CIM_Nothing\tName=sx\n", std::string("other\n")}) {
    {
      std::ofstream out(file, std::ios::trunc);
      out << broken;
    }
    harness::options o;
    o.interop.state_dir = state_;
    harness again(o);
    EXPECT_EQ(again.load(VLX_TOY_PROVIDER, {ns, interop}), cim_error::failed);
    EXPECT_NE(again.load_message().find(file), std::string::npos) << again.load_message();
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), broken);
  }
}

}  // namespace
}  // namespace cimserver
