// The test provider: four served classes registered and exported as a
// provider module is, answering from a fixed set of instances and writing
// every operation it receives to its journal.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cimkit/cimple.h"
#include "toy_control.h"
#include "toy_schema.h"

using namespace cimple;

namespace {

std::mutex journal_mutex;
std::string journal_text;

std::atomic<int32_t> script_get_instance{0};
std::atomic<int32_t> script_traversal{0};
std::atomic<int32_t> script_enum{0};
std::atomic<int32_t> script_method{0};
std::atomic<int32_t> script_end_calls{1};
std::atomic<int32_t> script_end_unsupported{0};

void note(const char* cls, int op, const std::string& detail = {}) {
  std::lock_guard<std::mutex> hold(journal_mutex);
  journal_text += cls;
  journal_text += ' ';
  journal_text += std::to_string(op);
  if (!detail.empty()) {
    journal_text += ' ';
    journal_text += detail;
  }
  journal_text += '\n';
}

const char* const toy_ns = "toy/cimv2";

TOY_Widget* make_widget(const char* name, uint32 slot, const char* caption) {
  TOY_Widget* w = create<TOY_Widget>(true);
  w->name_space = toy_ns;
  w->Name.set(name);
  w->Slot.set(slot);
  w->Caption.set(caption);
  return w;
}

TOY_Job* make_job(const char* id, uint16 state) {
  TOY_Job* j = create<TOY_Job>(false);
  j->name_space = toy_ns;
  j->InstanceID.set(id);
  j->JobState.set(state);
  return j;
}

// The instances served: two widgets, two jobs, three links. A link holds
// its own copy of each end, captioned "link copy", unlike the served one.
struct model {
  std::vector<Ref<TOY_Widget>> widgets;
  std::vector<Ref<TOY_Job>> jobs;
  std::vector<Ref<TOY_WidgetJob>> links;
};

model build_model() {
  model m;
  m.widgets.emplace_back(make_widget("alpha", 1, "first widget"));
  m.widgets.emplace_back(make_widget("beta", 2, "second widget"));
  m.widgets[0]->Tags.set(Array<String>{"red", "round"});
  m.jobs.emplace_back(make_job("job-1", 4));
  m.jobs.emplace_back(make_job("job-2", 7));
  const int pairs[][2] = {{0, 0}, {0, 1}, {1, 1}};
  for (const auto& p : pairs) {
    TOY_WidgetJob* l = create<TOY_WidgetJob>(false);
    l->name_space = toy_ns;
    l->Widget = clone(m.widgets[p[0]].get());
    l->Widget->Caption.set("link copy");
    l->Job = clone(m.jobs[p[1]].get());
    l->Job->Caption.set("link copy");
    l->Note.set("link " + std::to_string(p[0]) + "-" + std::to_string(p[1]));
    m.links.emplace_back(l);
  }
  return m;
}

const model& served() {
  static const model m = build_model();
  return m;
}

template <class C, class H>
int deliver_all(const std::vector<Ref<C>>& items, H* handler) {
  int status = script_enum.load();
  if (status == 0)
    for (const auto& item : items) handler->handle(clone(item.get()));
  return status;
}

template <class H>
void end_enumeration(H* handler, int status) {
  for (int i = 0; i < script_end_calls.load(); ++i) handler->end(status);
}

// ---- threads the widget's methods start ----

std::mutex thread_mutex;
Thread sleeper;
Indication_Handler<TOY_Alert>* alert_handler = nullptr;

struct run_args {
  std::string action;
  uint32 seconds;
};

void* run_thread(void* raw) {
  run_args* args = static_cast<run_args*>(raw);
  if (args->action == "allow") allow_unload(true);
  if (args->action == "forbid") allow_unload(false);
  if (args->action == "sleep") cimple::sleep(uint64(args->seconds) * 1000000);
  if (args->action == "hold") {
    // Works on, unload forbidden, until the file TOY_HOLD_FILE names is
    // there: the test decides when the work ends.
    const char* release = std::getenv("TOY_HOLD_FILE");
    struct stat st {};
    while (release && stat(release, &st) != 0) cimple::sleep(10000);
    allow_unload(true);
  }
  if (args->action == "alerts") {
    std::lock_guard<std::mutex> hold(thread_mutex);
    for (uint32 i = 0; alert_handler && i < args->seconds; ++i) {
      TOY_Alert* a = create<TOY_Alert>(false);
      a->name_space = toy_ns;
      a->AlertID.set("alert-" + std::to_string(i));
      a->Message.set("message " + std::to_string(i));
      a->Severity.set(static_cast<uint16>(i + 1));
      alert_handler->handle(a);
    }
  }
  delete args;
  return nullptr;
}

uint32 run(const std::string& action, uint32 seconds, Property<String>& text) {
  if (action == "now") {
    text.set(Datetime::now().ascii());
    return 0;
  }
  if (action == "context") {
    text.set(has_context() ? "yes" : "no");
    return 0;
  }
  if (action == "wake") {
    std::lock_guard<std::mutex> hold(thread_mutex);
    Thread::wake(sleeper);
    return 0;
  }
  if (action == "join") {
    Thread t;
    {
      std::lock_guard<std::mutex> hold(thread_mutex);
      t = sleeper;
      sleeper = Thread();
    }
    void* result = nullptr;
    return Thread::join(t, result) == 0 ? 0 : 1;
  }
  Thread t;
  if (action == "hold") allow_unload(false);
  if (Thread::create_joinable(t, run_thread, new run_args{action, seconds}) != 0) return 2;
  if (action == "sleep" || action == "hold") {
    std::lock_guard<std::mutex> hold(thread_mutex);
    sleeper = t;
    return 0;
  }
  void* result = nullptr;
  return Thread::join(t, result) == 0 ? 0 : 1;
}

// ---- dispatch procedures ----

struct toy_object {};

// Operations every kind serves: create, destroy, load, unload, meta data
// and repository. Answers -2 for any other operation.
int common(const char* cls, const Meta_Class* mc, int op, void* a1) {
  switch (op) {
    case OPERATION_GET_META_CLASS: *static_cast<const Meta_Class**>(a1) = mc; return 0;
    case OPERATION_CREATE_PROVIDER: *static_cast<void**>(a1) = new toy_object; return 0;
    case OPERATION_DESTROY_PROVIDER: delete static_cast<toy_object*>(a1); return 0;
    case OPERATION_LOAD:
    case OPERATION_UNLOAD: return 0;
    case OPERATION_GET_REPOSITORY:
      *static_cast<const Meta_Repository**>(a1) = &toy_repository;
      return 0;
    default: return -2;
  }
}

template <class C>
int enum_op(const std::vector<Ref<C>>& items, void* proc, void* data) {
  Enum_Instances_Handler<C> h{{reinterpret_cast<Enum_Instances_Proc>(proc), data}};
  int status = deliver_all(items, &h);
  end_enumeration(&h, status);
  return status;
}

template <class C>
int get_op(const std::vector<Ref<C>>& items, void* a2, void* a3) {
  if (script_get_instance.load() != 0) return script_get_instance.load();
  auto* model = static_cast<const C*>(a2);
  for (const auto& item : items) {
    if (key_eq(item.get(), model)) {
      *static_cast<C**>(a3) = clone(item.get());
      return 0;
    }
  }
  return GET_INSTANCE_NOT_FOUND;
}

int32_t job_proc(const provider_registration*, int32_t op, void* a1, void* a2, void* a3,
                 void* a4, void*, void*, void*, void*) {
  note("TOY_Job", op);
  int status = common("TOY_Job", &TOY_Job::static_meta_class, op, a1);
  if (status != -2) return status;
  switch (op) {
    case OPERATION_GET_INSTANCE: return get_op(served().jobs, a2, a3);
    case OPERATION_ENUM_INSTANCES: return enum_op(served().jobs, a3, a4);
    case OPERATION_CREATE_INSTANCE: return CREATE_INSTANCE_UNSUPPORTED;
    case OPERATION_DELETE_INSTANCE: return DELETE_INSTANCE_UNSUPPORTED;
    case OPERATION_MODIFY_INSTANCE: return MODIFY_INSTANCE_UNSUPPORTED;
    default: return PROVIDER_PROC_UNSERVED;
  }
}

int widget_method(void* a2, void* a3) {
  auto* target = static_cast<const TOY_Widget*>(a2);
  auto* params = static_cast<Instance*>(a3);
  const char* name = params->meta_class->name;
  note("TOY_Widget", OPERATION_INVOKE_METHOD, name);
  if (equal_ignore_case(name, "Configure")) {
    auto* p = static_cast<TOY_Widget_Configure_method*>(params);
    int status = script_method.load();
    if (status != 0) return status;
    p->Label.set("configured " + target->Name.value.str() + " mode " +
                 std::to_string(p->Mode.value));
    TOY_Job* job = clone(served().jobs[0].get());
    p->Job = job;
    Array<uint8> reversed;
    for (std::size_t i = p->Data.value.size(); i > 0; --i) reversed.append(p->Data.value[i - 1]);
    p->Data.set(reversed);
    p->return_value.set(uint32(p->Mode.value) * 2);
    return INVOKE_METHOD_OK;
  }
  if (equal_ignore_case(name, "Peer")) {
    auto* p = static_cast<TOY_Widget_Peer_method*>(params);
    Instance* got = cimom::get_instance(toy_ns, p->Other);
    if (auto* w = cast<TOY_Widget>(got)) p->Found.set(w->Caption.value);
    unref(got);
    p->return_value.set(got ? 0 : 1);
    return INVOKE_METHOD_OK;
  }
  if (equal_ignore_case(name, "Run")) {
    auto* p = static_cast<TOY_Widget_Run_method*>(params);
    p->return_value.set(run(p->Action.value.str(), p->Seconds.value, p->Text));
    return INVOKE_METHOD_OK;
  }
  return PROVIDER_PROC_UNSERVED;
}

int32_t widget_proc(const provider_registration*, int32_t op, void* a1, void* a2, void* a3,
                    void* a4, void*, void*, void*, void*) {
  if (op != OPERATION_INVOKE_METHOD) note("TOY_Widget", op);
  int status = common("TOY_Widget", &TOY_Widget::static_meta_class, op, a1);
  if (status != -2) return status;
  switch (op) {
    case OPERATION_GET_INSTANCE: return get_op(served().widgets, a2, a3);
    case OPERATION_ENUM_INSTANCES: return enum_op(served().widgets, a3, a4);
    case OPERATION_CREATE_INSTANCE: return CREATE_INSTANCE_UNSUPPORTED;
    case OPERATION_DELETE_INSTANCE: return DELETE_INSTANCE_UNSUPPORTED;
    case OPERATION_MODIFY_INSTANCE: return MODIFY_INSTANCE_UNSUPPORTED;
    case OPERATION_INVOKE_METHOD: return widget_method(a2, a3);
    default: return PROVIDER_PROC_UNSERVED;
  }
}

// Traverses itself unless scripted to answer unsupported.
template <class H>
int traverse(int op, const Instance* source, const String* result_class, const String* role,
             const String* result_role, H* handler) {
  if (script_traversal.load() != 0) {
    if (op == OPERATION_ENUM_ASSOCIATOR_NAMES) return ENUM_ASSOCIATOR_NAMES_UNSUPPORTED;
    if (op == OPERATION_ENUM_REFERENCES) return ENUM_REFERENCES_UNSUPPORTED;
    return ENUM_ASSOCIATORS_UNSUPPORTED;
  }
  using C = typename H::type;
  for (const auto& link : served().links) {
    const bool as_widget = key_eq(link->Widget, source);
    const bool as_job = key_eq(link->Job, source);
    if (!(as_widget && (role->empty() || role->equal_ignore_case("Widget"))) &&
        !(as_job && (role->empty() || role->equal_ignore_case("Job"))))
      continue;
    if (op == OPERATION_ENUM_REFERENCES) {
      handler->handle(static_cast<C*>(static_cast<Instance*>(clone(link.get()))));
      continue;
    }
    const char* far_role = as_widget ? "Job" : "Widget";
    Instance* far = as_widget ? static_cast<Instance*>(link->Job) : link->Widget;
    if (!result_role->empty() && !result_role->equal_ignore_case(far_role)) continue;
    if (!result_class->empty() && !result_class->equal_ignore_case(far->meta_class->name) &&
        !result_class->equal_ignore_case("TOY_Base"))
      continue;
    if (op == OPERATION_ENUM_ASSOCIATORS) {
      // A provider that traverses answers from what it serves.
      for (const auto& w : served().widgets)
        if (key_eq(w.get(), far)) handler->handle(static_cast<C*>(clone(static_cast<Instance*>(w.get()))));
      for (const auto& j : served().jobs)
        if (key_eq(j.get(), far)) handler->handle(static_cast<C*>(clone(static_cast<Instance*>(j.get()))));
    } else {
      handler->handle(static_cast<C*>(clone(far)));
    }
  }
  return 0;
}

int32_t link_proc(const provider_registration*, int32_t op, void* a1, void* a2, void* a3,
                  void* a4, void* a5, void* a6, void* a7, void*) {
  note("TOY_WidgetJob", op);
  int status = common("TOY_WidgetJob", &TOY_WidgetJob::static_meta_class, op, a1);
  if (status != -2) return status;
  switch (op) {
    case OPERATION_GET_INSTANCE: return get_op(served().links, a2, a3);
    case OPERATION_ENUM_INSTANCES: return enum_op(served().links, a3, a4);
    case OPERATION_CREATE_INSTANCE: return CREATE_INSTANCE_UNSUPPORTED;
    case OPERATION_DELETE_INSTANCE: return DELETE_INSTANCE_UNSUPPORTED;
    case OPERATION_MODIFY_INSTANCE: return MODIFY_INSTANCE_UNSUPPORTED;
    case OPERATION_ENUM_ASSOCIATOR_NAMES:
    case OPERATION_ENUM_ASSOCIATORS: {
      Enum_Associators_Handler<Instance> h{{reinterpret_cast<Enum_Instances_Proc>(a6), a7}};
      status = traverse(op, static_cast<const Instance*>(a2), static_cast<String*>(a3),
                        static_cast<String*>(a4), static_cast<String*>(a5), &h);
      if (status == 0 || script_end_unsupported.load()) end_enumeration(&h, status);
      return status;
    }
    case OPERATION_ENUM_REFERENCES: {
      Enum_References_Handler<TOY_WidgetJob> h{{reinterpret_cast<Enum_Instances_Proc>(a5), a6}};
      const String none;
      status = traverse(op, static_cast<const Instance*>(a2), &none, static_cast<String*>(a4),
                        &none, &h);
      if (status == 0 || script_end_unsupported.load()) end_enumeration(&h, status);
      return status;
    }
    default: return PROVIDER_PROC_UNSERVED;
  }
}

int32_t alert_proc(const provider_registration*, int32_t op, void* a1, void* a2, void* a3,
                   void*, void*, void*, void*, void*) {
  note("TOY_Alert", op);
  int status = common("TOY_Alert", &TOY_Alert::static_meta_class, op, a1);
  if (status != -2) return status;
  switch (op) {
    case OPERATION_ENABLE_INDICATIONS: {
      std::lock_guard<std::mutex> hold(thread_mutex);
      delete alert_handler;
      alert_handler =
          new Indication_Handler<TOY_Alert>(reinterpret_cast<Indication_Proc>(a2), a3);
      return 0;
    }
    case OPERATION_DISABLE_INDICATIONS: {
      std::lock_guard<std::mutex> hold(thread_mutex);
      delete alert_handler;
      alert_handler = nullptr;
      return 0;
    }
    default: return PROVIDER_PROC_UNSERVED;
  }
}

// ---- registrations, built at load in this order ----

provider_registration* head = nullptr;

provider_registration job_reg;
provider_registration widget_reg;
provider_registration link_reg;
provider_registration alert_reg;

void add(provider_registration& reg, const char* name, Provider_Proc proc, const Meta_Class* mc) {
  reg = {"toy_Module", name, proc, mc, head};
  head = &reg;
}

struct build_list {
  build_list() {
    add(job_reg, "TOY_Job_Provider", job_proc, &TOY_Job::static_meta_class);
    add(widget_reg, "TOY_Widget_Provider", widget_proc, &TOY_Widget::static_meta_class);
    add(link_reg, "TOY_WidgetJob_Provider", link_proc, &TOY_WidgetJob::static_meta_class);
    add(alert_reg, "TOY_Alert_Provider", alert_proc, &TOY_Alert::static_meta_class);
  }
} const list_builder;

CMPI_Static_Data job_data;
CMPI_Static_Data widget_data;
CMPI_Static_Data link_data;
CMPI_Static_Data alert_data;

}  // namespace

#define TOY_FACTORY(CLASS, DATA, REG, KIND, LETTER, RECORD)                                  \
  extern "C" __attribute__((visibility("default"))) RECORD* CLASS##_Provider_Create_##KIND##MI( \
      const CMPIBroker* broker, const CMPIContext* context, CMPIStatus*) {                    \
    void* result = nullptr;                                                                  \
    cimple_cmpi_adapter('C', &DATA, &REG, broker, context, #CLASS "_Provider", LETTER,       \
                        &result);                                                            \
    return static_cast<RECORD*>(result);                                                     \
  }                                                                                          \
  extern "C" __attribute__((visibility("default"))) RECORD* CLASS##_Create_##KIND##MI(         \
      const CMPIBroker* broker, const CMPIContext* context, CMPIStatus* status) {             \
    return CLASS##_Provider_Create_##KIND##MI(broker, context, status);                      \
  }

TOY_FACTORY(TOY_Job, job_data, job_reg, Instance, 'I', CMPIInstanceMI)
TOY_FACTORY(TOY_Job, job_data, job_reg, Method, 'M', CMPIMethodMI)
TOY_FACTORY(TOY_Widget, widget_data, widget_reg, Instance, 'I', CMPIInstanceMI)
TOY_FACTORY(TOY_Widget, widget_data, widget_reg, Method, 'M', CMPIMethodMI)
TOY_FACTORY(TOY_WidgetJob, link_data, link_reg, Association, 'A', CMPIAssociationMI)
TOY_FACTORY(TOY_WidgetJob, link_data, link_reg, Instance, 'I', CMPIInstanceMI)
TOY_FACTORY(TOY_WidgetJob, link_data, link_reg, Method, 'M', CMPIMethodMI)
TOY_FACTORY(TOY_Alert, alert_data, alert_reg, Indication, 'N', CMPIIndicationMI)
TOY_FACTORY(TOY_Alert, alert_data, alert_reg, Method, 'M', CMPIMethodMI)

extern "C" __attribute__((visibility("default"))) provider_registration* cimple_module() {
  return head;
}

extern "C" __attribute__((visibility("default"))) size_t toy_journal(char* buf, size_t size) {
  std::lock_guard<std::mutex> hold(journal_mutex);
  if (buf && size) {
    std::size_t n = journal_text.size() < size - 1 ? journal_text.size() : size - 1;
    std::memcpy(buf, journal_text.data(), n);
    buf[n] = '\0';
  }
  return journal_text.size();
}

extern "C" __attribute__((visibility("default"))) void toy_journal_clear() {
  std::lock_guard<std::mutex> hold(journal_mutex);
  journal_text.clear();
}

extern "C" __attribute__((visibility("default"))) void toy_script(const char* key, int32_t v) {
  const std::string k = key;
  if (k == "get_instance") script_get_instance = v;
  if (k == "traversal") script_traversal = v;
  if (k == "enum") script_enum = v;
  if (k == "method") script_method = v;
  if (k == "end_calls") script_end_calls = v;
  if (k == "end_unsupported") script_end_unsupported = v;
}

extern "C" __attribute__((visibility("default"))) void toy_reset_script() {
  script_get_instance = 0;
  script_traversal = 0;
  script_enum = 0;
  script_method = 0;
  script_end_calls = 1;
  script_end_unsupported = 0;
}
