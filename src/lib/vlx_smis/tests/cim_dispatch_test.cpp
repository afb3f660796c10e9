// The provider module over the recording core: its registrations and
// factories, every dispatch procedure's answer to every operation code, and,
// through the test CIM server, what each request makes of the core — the
// argument mappings of the acting methods, the methods that do not act, the
// life cycle and the alert handler.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cimkit/cimple.h"
#include "cimserver/harness.h"

namespace {

using cimserver::cim_error;
using cimserver::object_path;
using cimserver::value;

// Drives one shared library from two sides: directly, through its registration list, dispatch
// procedures and factories, and through an in-process CIM server that loads the same file.
// Whatever reaches the core is written to a journal inside that library, which the tests read back
// as lines and compare with the expected text. The library handle and the journal live for the
// whole process while the server is new for each test, so the fixture resets the core around every
// test. Loading the module writes journal lines too, so a test that checks its own requests drops
// those first with take().
const char* const ns = "vlx/cimv2";

// The recording core's controls in the loaded library. The test holds the
// library open itself, so the journal outlives the server's unload.
struct recording {
  // Opening the same file again yields the mapping already in the process, so the pointers below
  // and the server's calls act on one journal.
  void* lib = nullptr;
  std::size_t (*journal)(char*, std::size_t) = nullptr;
  void (*reset)() = nullptr;
  void (*answer)(int32_t) = nullptr;
  int32_t (*add)(const char*, const char* const*, const char* const*, std::size_t) = nullptr;
  int32_t (*raise)(const char*) = nullptr;
  // Returns the head of the registration list, which the tests walk through next without the
  // server.
  mi_module_entry module = nullptr;

  // When the library can't be opened the function pointers stay null, and a missing symbol leaves
  // just its own pointer null. Either way ready() turns false and SetUp stops the test before a
  // null pointer is called.
  recording() {
    lib = dlopen(VLX_RECORDING_PROVIDER, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    journal = reinterpret_cast<decltype(journal)>(dlsym(lib, "vlx_recording_journal"));
    reset = reinterpret_cast<decltype(reset)>(dlsym(lib, "vlx_recording_reset"));
    answer = reinterpret_cast<decltype(answer)>(dlsym(lib, "vlx_recording_answer"));
    add = reinterpret_cast<decltype(add)>(dlsym(lib, "vlx_recording_add_instance"));
    raise = reinterpret_cast<decltype(raise)>(dlsym(lib, "vlx_recording_raise"));
    module = reinterpret_cast<mi_module_entry>(dlsym(lib, "cimple_module"));
  }
  // Runs at process exit, because the one object is a static in core(). The function pointers are
  // invalid from here on.
  ~recording() {
    if (lib) dlclose(lib);
  }
  bool ready() const { return journal && reset && answer && add && raise && module; }

  // The journal's lines so far; the journal is emptied.
  std::vector<std::string> take() {
    // The first call passes no buffer and just measures. The extra byte is for the closing NUL: a
    // journal of 4 characters needs a buffer of 5, or its last character would be cut off.
    std::vector<char> buf(journal(nullptr, 0) + 1);
    journal(buf.data(), buf.size());
    // This does more than empty the journal. It also forgets scripted instances and the scripted
    // status and destroys a kept alert handler, so a test must script after take(), not before it.
    reset();
    std::vector<std::string> lines;
    std::istringstream in(buf.data());
    // An empty journal gives an empty vector, which the tests that expect no core call compare
    // against.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Opens the library on first use and keeps it for the whole run. Anything scripted through it
// would carry over into the next test if the fixture did not reset it.
recording& core() {
  static recording r;
  return r;
}

// Compares whole lines, so counting "load" does not pick up "unload".
std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Reads the class names in file order, which is the build order the registration test relies on.
// The first line is dropped as a header, and a name ends at the first tab or, without one, at the
// end of the line. A file that can't be opened gives an empty list.
std::vector<std::string> served_names() {
  std::vector<std::string> names;
  std::ifstream in(VLX_SERVED_CLASSES);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line))
    if (!line.empty()) names.push_back(line.substr(0, line.find('\t')));
  return names;
}

// The system keys are fixed and just the device varies. The format test spells out the same four
// keys in the same order in its expected journal text.
object_path port_path(const std::string& device) {
  return {ns,
          "VLX_NubrimPort",
          {{"SystemCreationClassName", value::string("VLX_ComputerSystem")},
           {"SystemName", value::string("host")},
           {"CreationClassName", value::string("VLX_NubrimPort")},
           {"DeviceID", value::string(device)}}};
}

// The acting methods, and the one that answers success without acting.
const std::set<std::string> acting = {"Attach", "Detach", "Format", "FormatSize", "Beacon",
                                      "HandleAgentPayload", "InstallFromURI",
                                      "UpdateFirmwareDirectory", "RunDiagnostic"};

// Gives each test its own server over the shared recording core.
class CimDispatch : public ::testing::Test {
 protected:
  // The reset comes before the load, so the journal starts with the load lines of this test's
  // server. In the other order those lines would be lost, and the life-cycle test counts them.
  void SetUp() override {
    ASSERT_TRUE(core().ready()) << dlerror();
    core().reset();
    ASSERT_EQ(server_.load(VLX_RECORDING_PROVIDER, {ns}), cim_error::ok) << server_.load_message();
  }
  // The server is still alive here, since members are destroyed after TearDown. Lines its
  // destruction may add land behind this reset and are cleared by the next SetUp.
  void TearDown() override { core().reset(); }

  // The status is checked with EXPECT, so a mismatch is reported with class and method and the
  // test goes on. The caller then gets whatever result was filled in.
  cimserver::method_result call(const object_path& p, const std::string& method,
                                const cimserver::named_values& in, cim_error want) {
    cimserver::method_result r;
    EXPECT_EQ(server_.invoke_method(p, method, in, r), want) << p.class_name << "." << method;
    return r;
  }

  // A path of the class with every key set: texts, numbers, and for a
  // reference the path of its class made the same way.
  object_path keyed(const std::string& cls, int depth = 0) {
    object_path p{ns, cls, {}};
    cimserver::class_info info;
    EXPECT_EQ(server_.get_class(ns, cls, info), cim_error::ok) << cls;
    for (const auto& f : info.features) {
      if (!(f.flags & MI_FLAG_KEY)) continue;
      if (f.flags & MI_FLAG_REFERENCE) {
        // The limit ends the recursion for classes whose reference keys lead back to each other.
        // The outer path has depth 0, nested ones reach depth 4, and a path at depth 4 leaves its
        // own reference keys out.
        if (depth < 4) p.keys.emplace_back(f.name, value::reference(keyed(f.ref_class, depth + 1)));
      } else if (f.type == MI_STRING) {
        p.keys.emplace_back(f.name, value::string("k"));
      } else {
        // Other key types get the number 1 in the declared type of the key.
        p.keys.emplace_back(f.name, value::unsigned_of(f.type, 1));
      }
    }
    return p;
  }

  cimserver::harness server_;
};

// Walks the list from the module entry and compares it with the reversed class file. The counts
// and the two end names are pinned separately, so a class missing from both the file and the
// library still shows.
TEST_F(CimDispatch, RegistrationsComeInReverseBuildOrderEachWithItsOwnClass) {
  std::vector<std::string> walked;
  const provider_registration* last = nullptr;
  for (const provider_registration* reg = core().module(); reg; reg = reg->next) {
    EXPECT_STREQ(reg->module_name, "vlxsmis_Module");
    const auto* mc = cimple::meta_class_of(reg);
    ASSERT_NE(mc, nullptr);
    // The class "VLX_UseOfLog", for example, must be registered as "VLX_UseOfLog_Provider".
    EXPECT_EQ(std::string(mc->name) + "_Provider", reg->provider_name);
    walked.push_back(mc->name);
    last = reg;
  }
  // Stops the test here on a wrong count, because front() and back() below must not run on an
  // empty vector.
  ASSERT_EQ(walked.size(), 51u);
  EXPECT_EQ(walked.front(), "VLX_UseOfLog");
  EXPECT_EQ(walked.back(), "CIM_ConcreteJob");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->next, nullptr);
  std::vector<std::string> built = served_names();
  // The file runs in build order, so its first class, "CIM_ConcreteJob", must be the last one
  // walked.
  std::reverse(built.begin(), built.end());
  EXPECT_EQ(walked, built);
}

// Checks which factories the server found for each class, then calls them directly under both
// exported names.
TEST_F(CimDispatch, FactoriesExistPerKindAndBothNamesGiveTheSameRecord) {
  const auto& regs = server_.registrations();
  ASSERT_EQ(regs.size(), 51u);
  std::size_t factories = 0, associations = 0, indications = 0, plain = 0;
  for (const auto& r : regs) {
    SCOPED_TRACE(r.class_name);
    // Each kind present counts twice, once per exported name. With 51 classes that makes 51
    // method, 50 instance, 27 association and 1 indication factories, 129 in sum and 258 names.
    for (const auto& [kind, present] : r.factories) factories += present ? 2 : 0;
    const bool assoc = r.kind == MI_KIND_ASSOCIATION || r.kind == MI_KIND_AGGREGATION;
    EXPECT_EQ(r.factories.at('A'), assoc);
    EXPECT_EQ(r.factories.at('N'), r.kind == MI_KIND_INDICATION);
    EXPECT_EQ(r.factories.at('I'), r.kind != MI_KIND_INDICATION);
    EXPECT_TRUE(r.factories.at('M'));
    associations += assoc;
    indications += r.kind == MI_KIND_INDICATION;
    plain += r.kind == MI_KIND_CLASS;
  }
  EXPECT_EQ(factories, 258u);
  EXPECT_EQ(associations, 27u);
  EXPECT_EQ(indications, 1u);
  EXPECT_EQ(plain, 23u);

  using factory = void* (*)(const CMPIBroker*, const CMPIContext*, CMPIStatus*);
  // Declares just the start of the record and its function table. The test relies on the four
  // kinds sharing this beginning: the handle, then the table, with cleanup as the first entry.
  struct common_ft {
    CMPIStatus (*cleanup)(void*, const CMPIContext*, int32_t);
  };
  struct common_mi {
    void* hdl;
    const common_ft* ft;
  };
  CMPIContext context{};
  for (const auto& r : regs) {
    for (const char* kind : {"Instance", "Method", "Association", "Indication"}) {
      // For the class VLX_NubrimPort and the kind "Instance" the names are
      // VLX_NubrimPort_Provider_Create_InstanceMI and VLX_NubrimPort_Create_InstanceMI.
      auto* full = reinterpret_cast<factory>(
          dlsym(core().lib, (r.class_name + "_Provider_Create_" + kind + "MI").c_str()));
      auto* brief = reinterpret_cast<factory>(
          dlsym(core().lib, (r.class_name + "_Create_" + kind + "MI").c_str()));
      // Both names must exist or both be absent. The ASSERT matters because only the long name is
      // tested for null before both are called.
      ASSERT_EQ(full == nullptr, brief == nullptr) << r.class_name << " " << kind;
      if (!full) continue;
      CMPIStatus status;
      // The pattern makes a write to the status visible, even a write of zero. Filling and
      // comparing raw bytes covers padding as well as the members.
      std::memset(&status, 0x5a, sizeof status);
      CMPIStatus before;
      std::memcpy(&before, &status, sizeof status);
      void* a = full(server_.broker(), &context, &status);
      void* b = brief(server_.broker(), &context, &status);
      EXPECT_NE(a, nullptr) << r.class_name << " " << kind;
      EXPECT_EQ(a, b) << r.class_name << " " << kind;
      EXPECT_EQ(std::memcmp(&before, &status, sizeof status), 0) << r.class_name << " " << kind;
      // Both calls gave the same record, so cleanup runs on it twice, once for each factory call.
      for (void* rec : {a, b})
        if (rec) static_cast<common_mi*>(rec)->ft->cleanup(rec, &context, 0);
    }
  }
}

// What an enumeration handed over: instances taken over and end calls.
struct delivered {
  int instances = 0;
  int ends = 0;
  // Starts at -1 so that an enumeration that never signals its end can't pass for one that ended
  // with status 0.
  int end_status = -1;
  // A null instance marks the end of the enumeration and carries the status. A real instance is
  // handed over with its reference, which has to be released here or it would leak.
  static bool proc(cimple::Instance* inst, int status, void* data) {
    auto* self = static_cast<delivered*>(data);
    if (inst) {
      ++self->instances;
      cimple::unref(inst);
    } else {
      ++self->ends;
      self->end_status = status;
    }
    return true;
  }
};

struct indications_seen {
  int destroyed = 0;
  // A null instance is the signal that the handler is being destroyed, so the counter shows when
  // the core lets go of it.
  static bool proc(cimple::Instance* inst, void* data) {
    if (!inst) ++static_cast<indications_seen*>(data)->destroyed;
    cimple::unref(inst);
    return true;
  }
};

// The codes each kind of procedure serves; every other one answers -1.
bool serves(int kind, bool has_methods, int op) {
  // These codes are common to every kind; the switch adds those of the kind. An association gets 5
  // to 9 and 14 to 16 but not 10, even when it declares methods, while a plain class gets 10 just
  // when it has a method.
  if ((op >= 0 && op <= 4) || op == 13) return true;
  switch (kind) {
    case MI_KIND_INDICATION: return op == 11 || op == 12;
    case MI_KIND_ASSOCIATION:
    case MI_KIND_AGGREGATION: return (op >= 5 && op <= 9) || (op >= 14 && op <= 16);
    default: return (op >= 5 && op <= 9) || (op == 10 && has_methods);
  }
}

// Aggregation is tested before association because in CIM an aggregation is an association too. A
// class with both flags would otherwise be taken for a plain association.
int kind_of(const cimple::Meta_Class* mc) {
  if (mc->flags & cimple::CIMPLE_FLAG_INDICATION) return MI_KIND_INDICATION;
  if (mc->flags & cimple::CIMPLE_FLAG_AGGREGATION) return MI_KIND_AGGREGATION;
  if (mc->flags & cimple::CIMPLE_FLAG_ASSOCIATION) return MI_KIND_ASSOCIATION;
  return MI_KIND_CLASS;
}

// Answers the first method in feature order, or null for a class without one, which the caller
// uses as its "has methods" test. The cast holds only because is_method() was checked first.
const cimple::Meta_Method* first_method(const cimple::Meta_Class* mc) {
  for (std::size_t i = 0; i < mc->num_meta_features; ++i)
    if (cimple::is_method(mc->meta_features[i]))
      return reinterpret_cast<const cimple::Meta_Method*>(mc->meta_features[i]);
  return nullptr;
}

// Calls the dispatch procedures without the server, so raw codes and return values are visible.
// The expected answer for each code comes from serves(), and the switch then checks what a served
// code does.
TEST_F(CimDispatch, EveryProcedureAnswersEveryCodeByItsKind) {
  const cimple::Meta_Repository* repository = nullptr;
  int rows = 0;
  for (const provider_registration* reg = core().module(); reg; reg = reg->next) {
    const cimple::Meta_Class* mc = cimple::meta_class_of(reg);
    SCOPED_TRACE(mc->name);
    ++rows;
    const int kind = kind_of(mc);
    const cimple::Meta_Method* method = first_method(mc);
    // Lets a call name just the arguments it uses. The rest, including the eighth, go in as null.
    auto proc = [&](int op, void* a1 = nullptr, void* a2 = nullptr, void* a3 = nullptr,
                    void* a4 = nullptr, void* a5 = nullptr, void* a6 = nullptr,
                    void* a7 = nullptr) {
      return reg->proc(reg, op, a1, a2, a3, a4, a5, a6, a7, nullptr);
    };
    void* provider = nullptr;
    // Code 1 creates the provider that the served codes below work on. It must outlive the whole
    // loop, and code 2 after the loop releases it.
    ASSERT_EQ(proc(1, &provider), 0);
    ASSERT_NE(provider, nullptr);
    cimple::Ref<cimple::Instance> model(cimple::create(mc, false));
    const cimple::String none, role("Antecedent");
    // The served codes lie between 0 and 16, so the range runs one past each end to cover unknown
    // codes.
    for (int op = -1; op <= 17; ++op) {
      SCOPED_TRACE(op);
      if (!serves(kind, method != nullptr, op)) {
        // Nothing is read or written through any argument.
        unsigned char guard[8][64];
        // Each argument gets its own block, so a write through one of them is detected. A pointer
        // loaded from a block would be a non-null pattern, so code that checks for null and then
        // follows it would not slip through quietly.
        std::memset(guard, 0x5a, sizeof guard);
        unsigned char before[8][64];
        std::memcpy(before, guard, sizeof guard);
        EXPECT_EQ(reg->proc(reg, op, guard[0], guard[1], guard[2], guard[3], guard[4], guard[5],
                            guard[6], guard[7]),
                  -1);
        EXPECT_EQ(std::memcmp(before, guard, sizeof guard), 0);
        continue;
      }
      delivered got;
      switch (op) {
        case 0: {
          const cimple::Meta_Class* own = nullptr;
          EXPECT_EQ(proc(0, &own), 0);
          EXPECT_EQ(own, mc);
          break;
        }
        // Makes and destroys a second provider, leaving the shared one alive for the codes that
        // follow.
        case 1: {
          void* another = nullptr;
          EXPECT_EQ(proc(1, &another), 0);
          EXPECT_NE(another, nullptr);
          EXPECT_EQ(proc(2, another), 0);
          break;
        }
        // Passes null instead of the shared provider: destroying nothing must succeed, and the
        // shared one is still needed.
        case 2: EXPECT_EQ(proc(2, nullptr), 0); break;
        case 3:
        case 4: EXPECT_EQ(proc(op, provider), 0); break;
        case 5: {
          cimple::Instance* found = nullptr;
          EXPECT_EQ(proc(5, provider, model.get(), &found), cimple::GET_INSTANCE_UNSUPPORTED);
          EXPECT_EQ(found, nullptr);
          break;
        }
        case 6:
          // Nothing is scripted here, yet the end call must still come exactly once and with
          // status 0.
          EXPECT_EQ(proc(6, provider, model.get(), reinterpret_cast<void*>(&delivered::proc), &got),
                    0);
          EXPECT_EQ(got.ends, 1);
          EXPECT_EQ(got.end_status, 0);
          break;
        case 7: EXPECT_EQ(proc(7, provider, model.get()), cimple::CREATE_INSTANCE_UNSUPPORTED); break;
        case 8: EXPECT_EQ(proc(8, provider, model.get()), cimple::DELETE_INSTANCE_UNSUPPORTED); break;
        case 9:
          EXPECT_EQ(proc(9, provider, model.get(), model.get()), cimple::MODIFY_INSTANCE_UNSUPPORTED);
          break;
        // The method pointer is not null here, since serves() accepts code 10 only for a class
        // that has one.
        case 10: {
          // Every class's first method does not act.
          cimple::Ref<cimple::Instance> params(cimple::create(method->parameters, false));
          EXPECT_EQ(proc(10, provider, model.get(), params.get()),
                    cimple::INVOKE_METHOD_UNSUPPORTED);
          // A name the class does not declare.
          const cimple::Meta_Class other = {cimple::CIMPLE_FLAG_METHOD, "BroadcastReset", nullptr,
                                            0, sizeof(cimple::Instance), nullptr, 0, nullptr,
                                            nullptr};
          // The procedure picks the method by the name in the parameter instance's class, so a
          // bare class record is enough to ask for an unknown one. The answer is -1, distinct from
          // the "unsupported" status of a declared method that does not act.
          cimple::Ref<cimple::Instance> unknown(cimple::create(&other, false));
          EXPECT_EQ(proc(10, provider, model.get(), unknown.get()), -1);
          break;
        }
        // Enable and disable are paired inside this case because the core keeps a pointer to the
        // local counter. Left enabled, the handler would refer to a dead stack object after the
        // block ends.
        case 11: {
          indications_seen seen;
          EXPECT_EQ(proc(11, provider, reinterpret_cast<void*>(&indications_seen::proc), &seen), 0);
          EXPECT_EQ(seen.destroyed, 0);  // the core keeps it
          EXPECT_EQ(proc(12, provider), 0);
          EXPECT_EQ(seen.destroyed, 1);  // and destroys it on disable
          break;
        }
        // Case 11 has already disabled its handler, so this is a disable with none kept, and it
        // must succeed too.
        case 12: EXPECT_EQ(proc(12, provider), 0); break;
        // The repository describes 143 classes although 51 have providers, and every registration
        // must hand out the same one.
        case 13: {
          const cimple::Meta_Repository* repo = nullptr;
          EXPECT_EQ(proc(13, &repo), 0);
          ASSERT_NE(repo, nullptr);
          EXPECT_EQ(repo->num_meta_classes, 143u);
          if (!repository) repository = repo;
          EXPECT_EQ(repo, repository);
          EXPECT_EQ(repo, mc->meta_repository);
          break;
        }
        // The refusal is the return value alone. The handler must not be called, not even with an
        // end signal, hence the count of 0.
        case 14:
        case 16:
          EXPECT_EQ(proc(op, provider, model.get(), const_cast<cimple::String*>(&none),
                         const_cast<cimple::String*>(&role), const_cast<cimple::String*>(&none),
                         reinterpret_cast<void*>(&delivered::proc), &got),
                    op == 14 ? int{cimple::ENUM_ASSOCIATOR_NAMES_UNSUPPORTED}
                             : int{cimple::ENUM_ASSOCIATORS_UNSUPPORTED});
          EXPECT_EQ(got.ends, 0);
          break;
        case 15:
          EXPECT_EQ(proc(15, provider, model.get(), model.get(), const_cast<cimple::String*>(&role),
                         reinterpret_cast<void*>(&delivered::proc), &got),
                    cimple::ENUM_REFERENCES_UNSUPPORTED);
          EXPECT_EQ(got.ends, 0);
          break;
        // Fails the test when serves() admits a code that has no case here, so the two can't drift
        // apart unnoticed.
        default: ADD_FAILURE() << "no check for a served code"; break;
      }
    }
    EXPECT_EQ(proc(2, provider), 0);
  }
  EXPECT_EQ(rows, 51);
  // Only the life-cycle and enumeration calls reached the core.
  for (const auto& line : core().take())
    EXPECT_TRUE(line == "load" || line == "unload" || line.rfind("enum ", 0) == 0 ||
                line == "enable_indications" || line == "disable_indications")
        << line;
}

TEST_F(CimDispatch, MethodNamesMatchInAnyLetterCase) {
  const provider_registration* reg = core().module();
  while (reg && std::strcmp(cimple::meta_class_of(reg)->name, "VLX_NubrimPort") != 0)
    reg = reg->next;
  ASSERT_NE(reg, nullptr);
  const cimple::Meta_Class* mc = cimple::meta_class_of(reg);
  const cimple::Meta_Method* attach = cimple::find_method(mc, "Attach");
  ASSERT_NE(attach, nullptr);
  void* provider = nullptr;
  ASSERT_EQ(reg->proc(reg, 1, &provider, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr),
            0);
  cimple::Ref<cimple::Instance> target(cimple::create(mc, false));
  // Drops the load lines and anything else written so far, so each comparison below sees a single
  // call.
  core().take();
  for (const char* name : {"attach", "ATTACH", "Attach"}) {
    // Copies the parameter class and changes just its name, so spelling is the only difference
    // between the calls. The copy is declared before the instance made from it and therefore
    // outlives it.
    cimple::Meta_Class spelled = *attach->parameters;
    spelled.name = name;
    cimple::Ref<cimple::Instance> params(cimple::create(&spelled, false));
    EXPECT_EQ(reg->proc(reg, 10, provider, target.get(), params.get(), nullptr, nullptr, nullptr,
                        nullptr, nullptr),
              0)
        << name;
    // The target was created without setting its keys, which the journal shows as "?" in place of
    // key values.
    EXPECT_EQ(core().take(), std::vector<std::string>{"quillon_attach VLX_NubrimPort.?"}) << name;
  }
  reg->proc(reg, 2, provider, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

  // Through the server too.
  for (const char* name : {"attach", "ATTACH"}) {
    const auto r = call(port_path("p1"), name, {}, cim_error::ok);
    EXPECT_TRUE(r.return_value.b);
  }
  const auto lines = core().take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[0].rfind("quillon_attach VLX_NubrimPort.", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("DeviceID=\"p1\""), std::string::npos) << lines[0];
}

TEST_F(CimDispatch, IntrinsicChangesAreNotSupportedAndReachNoCore) {
  core().take();
  for (const auto& name : served_names()) {
    SCOPED_TRACE(name);
    const cim_error want = cim_error::not_supported;
    // Uses a fully keyed path, so that the refusal concerns the operation and not an incomplete
    // path.
    const object_path path = keyed(name);
    EXPECT_EQ(server_.create_instance({name, ns, {}}), want);
    EXPECT_EQ(server_.modify_instance(path, {name, ns, {}}), want);
    EXPECT_EQ(server_.delete_instance(path), want);
  }
  EXPECT_EQ(core().take(), std::vector<std::string>{});
}

// Checks how method arguments become core arguments, using the exact journal text.
TEST_F(CimDispatch, FormatSizeMapsModeToTheFormatTypeAndFormatAsksForDefaults) {
  core().take();
  // Mode 0 becomes type 2 and mode 1 stays type 1, while 7, which is neither, becomes type 0, the
  // type a plain Format asks for.
  const struct {
    std::uint64_t mode;
    const char* type;
  } cases[] = {{0, "2"}, {1, "1"}, {7, "0"}};
  const std::string port = "VLX_NubrimPort.SystemCreationClassName=\"VLX_ComputerSystem\","
                           "SystemName=\"host\",CreationClassName=\"VLX_NubrimPort\","
                           "DeviceID=\"p1\"";
  for (const auto& c : cases) {
    const auto r = call(port_path("p1"), "FormatSize",
                        {{"Mode", value::unsigned_of(MI_UINT16, c.mode)},
                         {"Size", value::unsigned_of(MI_UINT64, 50)}},
                        cim_error::ok);
    EXPECT_EQ(r.return_value.type, MI_BOOLEAN);
    EXPECT_EQ(core().take(), std::vector<std::string>{"quillon_format " + port + " type=" +
                                                      c.type + " size=50 block=null"})
        << c.mode;
  }
  // Format passes real zeros for size and block, whereas FormatSize leaves the block null. The
  // journal text tells the two apart.
  call(port_path("p1"), "Format", {}, cim_error::ok);
  EXPECT_EQ(core().take(),
            std::vector<std::string>{"quillon_format " + port + " type=0 size=0 block=0"});

  // A null enable is passed on, with its null flag.
  call(port_path("p1"), "Beacon", {{"enable", value::null_of(MI_BOOLEAN)}}, cim_error::ok);
  call(port_path("p1"), "Beacon", {{"enable", value::boolean(true)}}, cim_error::ok);
  EXPECT_EQ(core().take(), (std::vector<std::string>{"quillon_beacon " + port + " enable=0 null=1",
                                                     "quillon_beacon " + port + " enable=1 null=0"}));
  // The core's status is the method's.
  core().answer(cimple::INVOKE_METHOD_FAILED);
  // The failing status was set after the last take(), which would have put it back to 0. The
  // core's failure must arrive at the client as a failed request.
  call(port_path("p1"), "Detach", {}, cim_error::failed);
}

TEST_F(CimDispatch, MethodsThatDoNotActAnswerNotSupportedAndReachNoCore) {
  core().take();
  std::size_t unsupported = 0;
  for (const auto& name : served_names()) {
    cimserver::class_info info;
    ASSERT_EQ(server_.get_class(ns, name, info), cim_error::ok);
    for (const auto& f : info.features) {
      // Acting methods are skipped by name alone, whatever class declares them.
      if (!(f.flags & MI_FLAG_METHOD) || acting.count(f.name)) continue;
      SCOPED_TRACE(name + "." + f.name);
      const bool enable_port = name == "VLX_NubrimPort" && f.name == "EnableDevice";
      const auto r = call(keyed(name), f.name, {},
                          enable_port ? cim_error::ok : cim_error::not_supported);
      // The return value is null even for EnableDevice, the one method here that answers success.
      EXPECT_TRUE(r.return_value.null);
      if (enable_port) continue;
      EXPECT_TRUE(r.out.empty());
      ++unsupported;
    }
  }
  // A fixed total makes the test fail when methods vanish from the class descriptions, which the
  // loop alone would not notice.
  EXPECT_EQ(unsupported, 83u);
  EXPECT_EQ(core().take(), std::vector<std::string>{});
  // The class description decides which names exist.
  call(keyed("VLX_ProtocolEndpoint"), "BroadcastReset", {}, cim_error::method_not_found);
}

TEST_F(CimDispatch, InstallFromURIHandsBackTheJobTheCoreLeaves) {
  core().take();
  const object_path service{ns, "VLX_SoftwareInstallationService",
                            {{"Name", value::string("fw")},
                             {"SystemCreationClassName", value::string("VLX_ComputerSystem")},
                             {"SystemName", value::string("host")},
                             {"CreationClassName", value::string("VLX_SoftwareInstallationService")}}};
  const cimserver::named_values with_target = {
      {"URI", value::string("file:///fw.bin")},
      {"Target", value::reference(port_path("p1"))},
      {"InstallOptions", value::array_of(MI_UINT16, {value::unsigned_of(MI_UINT16, 3),
                                                     value::unsigned_of(MI_UINT16, 4)})}};
  const cimserver::named_values without_target = {{"URI", value::string("file:///fw.bin")}};
  // Runs the same request with and without the optional arguments; the job must come back both
  // times.
  for (const auto* in : {&with_target, &without_target}) {
    const auto r = call(service, "InstallFromURI", *in, cim_error::ok);
    EXPECT_EQ(r.return_value.u, 4096u);
    const auto lines = core().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("quillon_update VLX_SoftwareInstallationService.", 0), 0u);
    // The journal gives the number of install options: the two elements 3 and 4 read "options=2",
    // and an absent array reads "options=0".
    EXPECT_NE(lines[0].find(std::string(" uri=file:///fw.bin options=") +
                            (in == &with_target ? "2" : "0")),
              std::string::npos)
        << lines[0];
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0].first, "Job");
    ASSERT_EQ(r.out[0].second.type, MI_REFERENCE);
    ASSERT_TRUE(r.out[0].second.ref);
    EXPECT_EQ(r.out[0].second.ref->class_name, "CIM_ConcreteJob");
    const value* id = r.out[0].second.ref->key("InstanceID");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->text, "recorded-job");
  }
}

TEST_F(CimDispatch, RunDiagnosticFetchesTheElementAndAlwaysAnswersSuccess) {
  core().take();
  const char* names[] = {"SystemCreationClassName", "SystemName", "CreationClassName", "DeviceID"};
  const char* values[] = {"VLX_ComputerSystem", "host", "VLX_NubrimPort", "served"};
  // Scripted after take(), which would have forgotten it. The provider needs an instance to find
  // when it resolves the element reference.
  ASSERT_EQ(core().add("VLX_NubrimPort", names, values, 4), 0);
  const object_path test{ns, "VLX_DiagnosticTest",
                         {{"Name", value::string("diag")},
                          {"SystemCreationClassName", value::string("VLX_ComputerSystem")},
                          {"SystemName", value::string("host")},
                          {"CreationClassName", value::string("VLX_DiagnosticTest")}}};
  // The 9 is the length of " element=", so what remains is the path. The fallback text keeps a
  // call that was not made apart from one made with a null element.
  auto element_of = [](const std::vector<std::string>& lines) {
    for (const auto& l : lines)
      if (l.rfind("quillon_run_diagnostic ", 0) == 0) return l.substr(l.find(" element=") + 9);
    return std::string("<not called>");
  };
  auto r = call(test, "RunDiagnostic", {{"ManagedElement", value::reference(port_path("served"))}},
                cim_error::ok);
  EXPECT_EQ(r.return_value.u, 0u);
  const std::string served = element_of(core().take());
  EXPECT_EQ(served.rfind("VLX_NubrimPort.", 0), 0u) << served;
  EXPECT_NE(served.find("DeviceID=\"served\""), std::string::npos) << served;

  // The take() above forgot the instance, so it is added again. The port "absent" is thus looked
  // up while another port exists, and must not match it.
  ASSERT_EQ(core().add("VLX_NubrimPort", names, values, 4), 0);
  r = call(test, "RunDiagnostic", {{"ManagedElement", value::reference(port_path("absent"))}},
           cim_error::ok);
  EXPECT_FALSE(r.return_value.null);
  EXPECT_EQ(element_of(core().take()), "null");
  // Leaving the argument out altogether also reaches the core with a null element and still
  // succeeds.
  call(test, "RunDiagnostic", {}, cim_error::ok);
  EXPECT_EQ(element_of(core().take()), "null");
}

TEST_F(CimDispatch, HandleAgentPayloadAnswersInTheSameParameter) {
  core().take();
  const object_path system{ns, "VLX_ComputerSystem",
                           {{"Name", value::string("host")},
                            {"CreationClassName", value::string("VLX_ComputerSystem")}}};
  const auto bytes = [](std::initializer_list<std::uint64_t> xs) {
    std::vector<value> v;
    for (auto x : xs) v.push_back(value::unsigned_of(MI_UINT8, x));
    return value::array_of(MI_UINT8, v);
  };
  const auto r = call(system, "HandleAgentPayload", {{"Data", bytes({1, 2, 3})}}, cim_error::ok);
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(r.out[0].first, "Data");
  // The expected bytes are the input reversed, so handing the input back untouched would not pass.
  EXPECT_EQ(r.out[0].second, bytes({3, 2, 1}));
  EXPECT_TRUE(r.return_value.b);
  const auto lines = core().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" bytes=3"), std::string::npos) << lines[0];
}

TEST_F(CimDispatch, LoadAndUnloadReachTheCoreOncePerRegistration) {
  // There is no earlier take() here, because the lines from SetUp's load are what is counted: one
  // library load gives 51 "load" lines, one per registration.
  const auto loaded = core().take();
  EXPECT_EQ(count_of(loaded, "load"), 51u);
  EXPECT_EQ(count_of(loaded, "unload"), 0u);
  EXPECT_EQ(server_.unload(), cimserver::unload_result::unloaded);
  const auto unloaded = core().take();
  EXPECT_EQ(count_of(unloaded, "unload"), 51u);
  EXPECT_EQ(count_of(unloaded, "load"), 0u);
}

TEST_F(CimDispatch, IndicationsAreEnabledAndDisabledThroughTheCore) {
  core().take();
  // No handler is kept yet, so raising reports 0.
  EXPECT_EQ(core().raise("none"), 0);
  ASSERT_EQ(server_.enable_indications(ns, "VLX_AlertIndication"), cim_error::ok);
  // Enabling again while enabled succeeds but must not reach the core; the journal below holds a
  // single enable line.
  ASSERT_EQ(server_.enable_indications(ns, "VLX_AlertIndication"), cim_error::ok);
  EXPECT_EQ(core().raise("first"), 1);
  // Waits for the alert to arrive before disabling, so the disable can't overtake its delivery.
  ASSERT_TRUE(server_.wait_indications(1, std::chrono::seconds(30)));
  ASSERT_EQ(server_.disable_indications(ns, "VLX_AlertIndication"), cim_error::ok);
  EXPECT_EQ(core().raise("dropped"), 0);
  std::vector<std::string> journal;
  {
    // Reads the journal without take(), which would also reset the core in the middle of the life
    // cycle. The lines stay in place.
    std::vector<char> buf(core().journal(nullptr, 0) + 1);
    core().journal(buf.data(), buf.size());
    std::istringstream in(buf.data());
    for (std::string line; std::getline(in, line);) journal.push_back(line);
  }
  EXPECT_EQ(journal, (std::vector<std::string>{"enable_indications", "disable_indications"}));
  // A second enable hands over a new handler that delivers.
  ASSERT_EQ(server_.enable_indications(ns, "VLX_AlertIndication"), cim_error::ok);
  EXPECT_EQ(core().raise("second"), 1);
  // Nothing has been taken from the queue yet, so "first" still counts and two means that "second"
  // has arrived.
  ASSERT_TRUE(server_.wait_indications(2, std::chrono::seconds(30)));
  const auto got = server_.take_indications();
  // Exactly two also shows that "dropped", raised while disabled, was not delivered.
  ASSERT_EQ(got.size(), 2u);
  const value* first = got[0].get("IndicationIdentifier");
  const value* second = got[1].get("IndicationIdentifier");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "first");
  EXPECT_EQ(second->text, "second");
  EXPECT_EQ(got[1].class_name, "VLX_AlertIndication");
  ASSERT_EQ(server_.disable_indications(ns, "VLX_AlertIndication"), cim_error::ok);
  // The alert class offers no instances.
  std::vector<cimserver::instance> none;
  // This fits the factory test, where the indication class has no instance factory.
  EXPECT_EQ(server_.enumerate_instances(ns, "VLX_AlertIndication", none), cim_error::not_supported);
}

}  // namespace
