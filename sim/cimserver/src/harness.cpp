/*
 * Runs a provider library inside the process: load opens it, checks its factories against the
 * classes it describes and keeps the records they give, and requests are then forwarded through
 * the function tables of those records. A request is checked for namespace and class, turned into
 * neutral records by a mi_builder, and answered through a sink that copies what the provider
 * delivers. In the other direction the provider calls the broker functions of impl, whose shared
 * state sits behind one mutex and one condition variable that the wait methods block on. Requests
 * on interop classes go to the interop_store, made as the last step of load. Requests read the
 * class and entry tables without a lock, so load and unload must not overlap them.
 */
#include "cimserver/harness.h"

#include <dlfcn.h>
#include <unistd.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>

#include "vlx_logger.h"

namespace cimserver {

namespace {

const vlx::vlx_logger& logger() {
  static const vlx::vlx_logger l = vlx::get_logger("cimserver");
  return l;
}

// Folds a name for use as a key of classes_ and served_below_. The cast to unsigned char is needed
// because std::tolower is undefined for negative values, which bytes above 0x7f would be where
// char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

cim_error error_of(const CMPIStatus& st) {
  // The listed codes are passed on by a plain cast, which works only while the MI_RC_ERR values
  // and the cim_error values share their numbers. A code outside the list becomes failed, so no
  // number without a cim_error name gets out.
  switch (st.rc) {
    case MI_RC_OK:
    case MI_RC_ERR_FAILED:
    case MI_RC_ERR_ACCESS_DENIED:
    case MI_RC_ERR_INVALID_NAMESPACE:
    case MI_RC_ERR_INVALID_PARAMETER:
    case MI_RC_ERR_INVALID_CLASS:
    case MI_RC_ERR_NOT_FOUND:
    case MI_RC_ERR_NOT_SUPPORTED:
    case MI_RC_ERR_METHOD_NOT_AVAILABLE:
    case MI_RC_ERR_METHOD_NOT_FOUND: return static_cast<cim_error>(st.rc);
    default: return cim_error::failed;
  }
}

// Collects what a provider delivers during one call.
struct sink {
  // The provider is handed a pointer to this member, and its data field leads back to the sink.
  // The sink therefore has to live on the caller's stack until the provider call has returned.
  mi_result r{};
  std::vector<instance> instances;
  std::vector<object_path> paths;
  named_values values;
  std::optional<value> return_value;
  std::vector<class_info> classes;
  std::vector<std::string> names;

  static sink* of(mi_result* r) { return static_cast<sink*>(r->data); }
  // The callbacks are plain function pointers, so these lambdas can capture nothing and find their
  // sink through r.data. Each one copies the record with from_mi at once, so nothing kept here
  // points into the provider's memory after the call.
  sink() {
    r.data = this;
    r.instance = [](mi_result* s, const mi_instance* i) { of(s)->instances.push_back(from_mi(*i)); };
    r.path = [](mi_result* s, const mi_object_path* p) { of(s)->paths.push_back(from_mi(*p)); };
    r.value = [](mi_result* s, const char* name, const mi_value* v) {
      // Method results arrive through one callback: with a name the value is an output argument,
      // with a null name it is the return value. If several unnamed values come, the last one
      // stays.
      if (name)
        of(s)->values.emplace_back(name, from_mi(*v));
      else
        of(s)->return_value = from_mi(*v);
    };
    r.klass = [](mi_result* s, const mi_class* c) { of(s)->classes.push_back(from_mi(*c)); };
    r.class_name = [](mi_result* s, const char* n) { of(s)->names.emplace_back(n); };
  }
  // A copied sink would carry an r.data that still points at the first one, and deliveries would
  // land there.
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;
};

// The position in these two arrays is the kind number used everywhere else: it indexes
// entry::factory and entry::record and is the kind argument of target. The names are also part of
// the exported factory symbols, so order and spelling both matter.
constexpr const char* kind_names[] = {"Instance", "Method", "Association", "Indication"};
constexpr char kind_letters[] = {'I', 'M', 'A', 'N'};

}  // namespace

// ---- the broker's services ----

struct thread_slot {
  // One thread made through the broker. The id, start, arg and owner are set before other code can
  // find the slot, while running and wake_pending change later and are touched only under the
  // owner's mutex.
  std::uint64_t id = 0;
  pthread_t handle{};
  bool running = true;
  // A wake request not yet used up. It stays set when the thread is not sleeping, so a wake that
  // comes just before a sleep is not lost.
  bool wake_pending = false;
  void* (*start)(void*) = nullptr;
  void* arg = nullptr;
  harness::impl* owner = nullptr;
};

// The state behind the broker's C function table. The static functions get back to it through the
// broker's data pointer, and to the harness through self.
struct harness::impl {
  harness* self = nullptr;
  // Guards the members below except store, and the changing fields of the thread slots. It is
  // mutable, like the condition variable, so that the const query and wait methods can use it.
  mutable std::mutex mutex;
  // Shared by every kind of change: indications, sleeps, wakes and thread ends. Waiters have
  // different conditions, so each signal has to be notify_all; notify_one could wake a waiter
  // whose condition has not changed and leave the right one asleep.
  mutable std::condition_variable changed;
  std::vector<instance> indications;
  std::vector<sleep_record> sleeps;
  // Threads inside a kit sleep right now.
  std::size_t asleep = 0;
  // Slots stay here after their thread has ended, until join_thread or unload takes them out and
  // joins them. An entry in the map therefore does not mean a running thread.
  std::map<std::uint64_t, std::shared_ptr<thread_slot>> threads;
  std::uint64_t next_thread = 1;
  bool clock_fixed = false;
  std::int64_t clock_usec = 0;
  std::int32_t clock_offset = 0;
  // Made at load, gone at unload; read without the lock meanwhile.
  std::unique_ptr<interop_store> store;

  // The slot of the calling thread, or null on a thread the broker did not make. sleep_us uses it
  // to find the wake flag that belongs to its caller.
  static thread_local thread_slot* current;

  static impl* of(const CMPIBroker* b) { return static_cast<impl*>(b->data); }

  static void* thread_main(void* raw) {
    auto* slot = static_cast<thread_slot*>(raw);
    current = slot;
    void* result = slot->start(slot->arg);
    current = nullptr;
    // The provider's function has returned by now, and the end is published under the mutex so
    // that a waiter cannot miss it. The slot is still valid here, because join_thread and unload
    // each hold a shared pointer to it until pthread_join has returned.
    std::lock_guard<std::mutex> hold(slot->owner->mutex);
    slot->running = false;
    slot->owner->changed.notify_all();
    return result;
  }

  static int32_t create_thread(const CMPIBroker* b, void* (*start)(void*), void* arg,
                               uint64_t* id) {
    impl* me = of(b);
    auto slot = std::make_shared<thread_slot>();
    slot->start = start;
    slot->arg = arg;
    slot->owner = me;
    // The mutex is held across pthread_create, so a thread that finishes at once cannot mark
    // itself ended before its slot has its handle and is in the map.
    std::lock_guard<std::mutex> hold(me->mutex);
    slot->id = me->next_thread++;
    // The new thread gets a bare pointer; the shared pointer stored in the map is what keeps the
    // slot alive. On failure nothing is stored and the slot is freed, with its id number simply
    // left unused.
    if (pthread_create(&slot->handle, nullptr, thread_main, slot.get()) != 0) return -1;
    me->threads[slot->id] = slot;
    *id = slot->id;
    return 0;
  }

  static int32_t join_thread(const CMPIBroker* b, uint64_t id, void** result) {
    impl* me = of(b);
    std::shared_ptr<thread_slot> slot;
    {
      // The slot leaves the map before the join, so a second join of the same id finds nothing and
      // returns -1. The mutex is let go before pthread_join, because the ending thread needs it to
      // mark itself as no longer running.
      std::lock_guard<std::mutex> hold(me->mutex);
      auto it = me->threads.find(id);
      if (it == me->threads.end()) return -1;
      slot = it->second;
      me->threads.erase(it);
    }
    return pthread_join(slot->handle, result) == 0 ? 0 : -1;
  }

  static void sleep_us(const CMPIBroker* b, uint64_t usec) {
    impl* me = of(b);
    // A factor of zero or less counts as 1, which avoids a division by zero and negative spans.
    // With a factor of 100, a sleep of 60000000 microseconds waits for 600000, that is 0.6
    // seconds.
    const double factor = me->self->opts_.time_factor > 0 ? me->self->opts_.time_factor : 1;
    const auto span = std::chrono::microseconds(static_cast<std::int64_t>(double(usec) / factor));
    const auto began = std::chrono::steady_clock::now();
    thread_slot* slot = current;
    std::unique_lock<std::mutex> hold(me->mutex);
    // The count goes up under the same mutex that the wait below releases. Whoever sees the thread
    // counted can rely on it having reached the wait, and a wake sent from then on reaches it.
    ++me->asleep;
    me->changed.notify_all();
    // Returns the value of the condition: true for a wake, false when the time ran out. A wake
    // already pending ends the sleep at once, and the signals meant for other waiters do not end
    // it. Without a slot the condition is never true, so the full span is slept.
    bool woken = me->changed.wait_until(hold, began + span, [&] {
      return slot && slot->wake_pending;
    });
    --me->asleep;
    // One wake ends one sleep: the flag is cleared here, and the sleep after this one runs its
    // full span unless a new wake comes.
    if (slot) slot->wake_pending = false;
    const auto slept = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    // Both figures are kept: the time the provider asked for, unscaled, and the real time spent,
    // which is shorter by the time factor.
    me->sleeps.push_back({usec, static_cast<std::uint64_t>(slept.count()), woken});
    me->changed.notify_all();
  }

  static void wake_thread(const CMPIBroker* b, uint64_t id) {
    impl* me = of(b);
    std::lock_guard<std::mutex> hold(me->mutex);
    auto it = me->threads.find(id);
    if (it == me->threads.end()) return;
    it->second->wake_pending = true;
    me->changed.notify_all();
  }

  static void now(const CMPIBroker* b, int64_t* usec, int32_t* offset) {
    impl* me = of(b);
    {
      std::lock_guard<std::mutex> hold(me->mutex);
      // Time and offset are read under one lock, so a fix_clock running at the same moment cannot
      // give the new time with the old offset.
      if (me->clock_fixed) {
        *usec = me->clock_usec;
        *offset = me->clock_offset;
        return;
      }
    }
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    *usec = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    std::time_t secs = static_cast<std::time_t>(*usec / 1000000);
    // The offset is the local one at that very moment, daylight saving included, turned from
    // seconds into minutes: a tm_gmtoff of 19800 gives 330.
    std::tm local{};
    localtime_r(&secs, &local);
    *offset = static_cast<int32_t>(local.tm_gmtoff / 60);
  }

  static int32_t deliver_indication(const CMPIBroker* b, const CMPIContext*, const char* ns,
                                    const mi_instance* ind) {
    impl* me = of(b);
    // The provider's record is copied before anything else, since both the store and the list
    // below need an instance that outlasts this call.
    instance copy = from_mi(*ind);
    if (ns && copy.name_space.empty()) copy.name_space = ns;
    // The provider's update pass must not see a fault of the delivery.
    if (me->store) {
      // The store is called without the mutex held, because it runs delivery hooks of its own. A
      // standard exception is logged and goes no further, and the indication is still recorded
      // below for wait_indications.
      try {
        me->store->indication(copy.name_space, copy);
      } catch (const std::exception& e) {
        VLX_LOG_ERROR(logger(), "an indication was not handed to its subscribers: " << e.what());
      }
    }
    std::lock_guard<std::mutex> hold(me->mutex);
    me->indications.push_back(std::move(copy));
    me->changed.notify_all();
    return 0;
  }

  static int32_t get_instance(const CMPIBroker* b, const CMPIContext*, const mi_object_path* p,
                              mi_result* result) {
    impl* me = of(b);
    instance found;
    // Uses the same path as a client's request, so the instance may come from any served class or
    // from the interop store. No lock is held, which lets a provider ask for an instance while it
    // is itself answering a request.
    cim_error e = me->self->get_instance(from_mi(*p), found);
    if (e == cim_error::ok) {
      // The builder owns the neutral record that the callback receives, so the record is valid
      // only until the callback returns.
      mi_builder builder;
      if (result && result->instance) result->instance(result, builder.instance(found));
    }
    return static_cast<int32_t>(e);
  }
};

// Each thread starts with null here; thread_main sets it for the threads the broker makes.
thread_local thread_slot* harness::impl::current = nullptr;

// ---- registrations ----

struct harness::entry {
  // An index into registrations_ rather than a pointer, because that vector may move its elements
  // while load is still adding to it.
  std::size_t info = 0;
  const provider_registration* reg = nullptr;
  std::string class_name;
  int kind = MI_KIND_CLASS;
  // Null where the library does not export the factory. After a successful load these stay set
  // even when unload gives a record up, which is how unload knows what to take back.
  void* factory[4] = {};  // by kind: I, M, A, N (the _Provider_ form)
  void* record[4] = {};   // held records
  // The class and its ancestors, case-folded, nearest first: what a request
  // names is folded once and compared with these, not folded per compare.
  std::vector<std::string> lineage;
  bool descends_from(const std::string& folded) const {
    return std::find(lineage.begin(), lineage.end(), folded) != lineage.end();
  }
  // The typed views of the four records. Each is null when the class does not offer the kind, and
  // callers test for that or go through target, which does.
  CMPIInstanceMI* inst() const { return static_cast<CMPIInstanceMI*>(record[0]); }
  CMPIMethodMI* meth() const { return static_cast<CMPIMethodMI*>(record[1]); }
  CMPIAssociationMI* assoc() const { return static_cast<CMPIAssociationMI*>(record[2]); }
  CMPIIndicationMI* ind() const { return static_cast<CMPIIndicationMI*>(record[3]); }
};

namespace {
int kind_index(char k) {
  for (int i = 0; i < 4; ++i)
    if (kind_letters[i] == k) return i;
  return -1;
}
// Which kinds a class of the kind implies.
bool implied(int class_kind, int kind) {
  // An ordinary class has to offer Instance and Method, an association or aggregation Instance,
  // Method and Association, and an indication Method and Indication. load compares this with the
  // exported factories in both directions.
  switch (kind) {
    case 1: return true;  // Method
    case 0: return class_kind != MI_KIND_INDICATION;
    case 2: return class_kind == MI_KIND_ASSOCIATION || class_kind == MI_KIND_AGGREGATION;
    default: return class_kind == MI_KIND_INDICATION;
  }
}
// Each record's table starts with cleanup, get_class and the class names.
struct common_ft {
  CMPIStatus (*cleanup)(void*, const CMPIContext*, int32_t);
  CMPIStatus (*get_class)(void*, const CMPIContext*, mi_result*, const char*);
  CMPIStatus (*enumerate_class_names)(void*, const CMPIContext*, mi_result*);
};
// The start shared by all four record types: a handle, then the function table. unload and the
// class queries use it to call cleanup and get_class without knowing the kind, so the field order
// here has to match those records.
struct common_mi {
  void* hdl;
  const common_ft* ft;
};
common_mi* as_common(void* record) { return static_cast<common_mi*>(record); }
}  // namespace

harness::harness() : harness(options{}) {}

// The broker's data, impl's self pointer and the broker address given to the factories all refer
// to this object, so it must stay at one address; the deleted copy operations see to that.
harness::harness(options opts) : opts_(opts), impl_(std::make_unique<impl>()) {
  impl_->self = this;
  broker_.data = impl_.get();
  broker_.deliver_indication = impl::deliver_indication;
  broker_.get_instance = impl::get_instance;
  broker_.create_thread = impl::create_thread;
  broker_.join_thread = impl::join_thread;
  broker_.sleep_us = impl::sleep_us;
  broker_.wake_thread = impl::wake_thread;
  broker_.now = impl::now;
}

harness::~harness() {
  if (!library_) return;
  // Only the threads_running answer is tried again: the provider's sleeps are ended, its threads
  // get up to 30 seconds to finish, and the second unload joins them and closes the library.
  unload_result r = unload();
  if (r == unload_result::threads_running) {
    // The broker goes with the harness: end the provider's sleeps and let
    // its threads finish first.
    wake_all();
    wait_threads_ended(std::chrono::seconds(30));
    r = unload();
  }
  if (r != unload_result::unloaded)
    VLX_LOG_ERROR(logger(), "provider library left loaded at the harness's end");
}

// Calls a factory and keeps its record in the entry. The kind has to be one of the four letters
// and its factory has to be present; neither is checked here.
bool harness::acquire(entry& e, char kind, std::string& message) {
  const int k = kind_index(kind);
  using factory_fn = void* (*)(const CMPIBroker*, const CMPIContext*, CMPIStatus*);
  auto fn = reinterpret_cast<factory_fn>(e.factory[k]);
  CMPIStatus status;
  // The status is filled with a pattern and compared byte by byte after the call, to find out
  // whether the factory wrote to it. Even a success code of 0 changes the pattern and is refused.
  // Copying with memcpy makes padding bytes compare equal too.
  std::memset(&status, 0xa5, sizeof status);
  CMPIStatus before;
  std::memcpy(&before, &status, sizeof status);
  void* record = fn(&broker_, &context_, &status);
  if (std::memcmp(&before, &status, sizeof status) != 0) {
    message = e.class_name + ": the " + kind_names[k] + " factory wrote its status record";
    return false;
  }
  if (!record) {
    message = e.class_name + ": the " + kind_names[k] + " factory gave no record";
    return false;
  }
  e.record[k] = record;
  return true;
}

cim_error harness::load(const std::string& path, std::vector<std::string> namespaces) {
  // Answered without going through fail, which would unload the library that is already working.
  if (library_) {
    load_message_ = "a library is loaded already";
    return cim_error::failed;
  }
  load_message_.clear();
  // RTLD_NOW resolves the library's function symbols at this point, so a missing one fails the
  // load with a message instead of stopping a later request.
  int flags = RTLD_NOW | RTLD_LOCAL;
#ifndef VLX_SANITIZER_BUILD
  // The sanitizers' runtimes must see the library's calls; elsewhere the
  // library binds to its own definitions first.
  flags |= RTLD_DEEPBIND;
#endif
  library_ = dlopen(path.c_str(), flags);
  if (!library_) {
    load_message_ = dlerror();
    return cim_error::failed;
  }
  namespaces_ = std::move(namespaces);
  // The way out for every error after dlopen. unload comes first so that records already acquired
  // are cleaned up while the library's code is still mapped; the dlclose after it is for the case
  // where unload returned without closing.
  auto fail = [&](std::string message) {
    load_message_ = std::move(message);
    VLX_LOG_ERROR(logger(), "loading " << path << ": " << load_message_);
    unload();
    if (library_) dlclose(library_);
    library_ = nullptr;
    return cim_error::failed;
  };
  auto module = reinterpret_cast<mi_module_entry>(dlsym(library_, "cimple_module"));
  if (!module) return fail("no cimple_module");
  // The module hands out the head of a linked list of registrations, and its order becomes the
  // order of entries_ and so of the results of enumerations and association calls.
  for (const provider_registration* reg = module(); reg; reg = reg->next) {
    registration_info info;
    info.module_name = reg->module_name ? reg->module_name : "";
    info.provider_name = reg->provider_name ? reg->provider_name : "";
    const std::string suffix = "_Provider";
    // The name has to be longer than the suffix, so a bare "_Provider" is refused as well.
    // "Foo_Provider" gives the class Foo, and its factories are looked up as
    // Foo_Provider_Create_InstanceMI and Foo_Create_InstanceMI.
    if (info.provider_name.size() <= suffix.size() ||
        info.provider_name.compare(info.provider_name.size() - suffix.size(), suffix.size(),
                                   suffix) != 0)
      return fail("provider name " + info.provider_name + " does not end in _Provider");
    info.class_name = info.provider_name.substr(0, info.provider_name.size() - suffix.size());
    auto e = std::make_unique<entry>();
    e->info = registrations_.size();
    e->reg = reg;
    e->class_name = info.class_name;
    // Only the class itself for now, since the ancestors are not known until classes_ is filled.
    // find_served relies on the first element being there.
    e->lineage = {lower(info.class_name)};
    for (int k = 0; k < 4; ++k) {
      const std::string tail = std::string("_Create_") + kind_names[k] + "MI";
      void* full = dlsym(library_, (info.provider_name + tail).c_str());
      void* brief = dlsym(library_, (info.class_name + tail).c_str());
      // A factory has to be exported under both names or under neither.
      if ((full == nullptr) != (brief == nullptr))
        return fail(info.class_name + ": only one name form of the " + kind_names[k] +
                    " factory");
      info.factories[kind_letters[k]] = full != nullptr;
      e->factory[k] = full;
    }
    registrations_.push_back(std::move(info));
    entries_.push_back(std::move(e));
  }
  // The method factory is every provider's: through it the class description
  // tells which other kinds it must offer.
  for (auto& e : entries_) {
    registration_info& info = registrations_[e->info];
    if (!e->factory[1]) return fail(e->class_name + ": no Method factory");
    std::string message;
    if (!acquire(*e, 'M', message)) return fail(message);
    sink got;
    // The kind recorded so far is only a default. The provider's own description of its class
    // decides it, and with it which factories have to be there.
    CMPIStatus st = e->meth()->ft->get_class(e->meth(), &context_, &got.r, e->class_name.c_str());
    if (st.rc != MI_RC_OK || got.classes.empty())
      return fail(e->class_name + ": the provider does not describe its class");
    e->kind = info.kind = got.classes[0].kind;
    for (int k = 0; k < 4; ++k) {
      // An error both ways: a factory the class kind calls for is missing, or one is exported that
      // the kind does not allow. An ordinary class that exports an Association factory fails here.
      if ((e->factory[k] != nullptr) != implied(e->kind, k))
        return fail(e->class_name + ": the " + kind_names[k] + " factory " +
                    (e->factory[k] ? "is exported but its class does not offer it"
                                   : "is missing"));
      // The Method record was acquired above; taking it again would need a second cleanup.
      if (k == 1 || !e->factory[k]) continue;
      if (!acquire(*e, kind_letters[k], message)) return fail(message);
    }
    // Both name forms hand out the same record.
    using factory_fn = void* (*)(const CMPIBroker*, const CMPIContext*, CMPIStatus*);
    auto brief = reinterpret_cast<factory_fn>(
        dlsym(library_, (e->class_name + "_Create_MethodMI").c_str()));
    CMPIStatus unused{};
    void* again = brief(&broker_, &context_, &unused);
    // The second record is given back before the comparison, so that the failing case returns it
    // too. After that only the pointer values are compared and the record is not read.
    if (again) as_common(again)->ft->cleanup(again, &context_, 0);
    if (again != e->record[1]) return fail(e->class_name + ": the two factory names differ");
  }
  // One provider's Method record is enough to ask for the class names and descriptions of the
  // library. A listed class that cannot be described is left out of classes_, and requests on it
  // then end in invalid_class.
  if (!entries_.empty()) {
    void* any = entries_.front()->record[1];
    sink names;
    as_common(any)->ft->enumerate_class_names(any, &context_, &names.r);
    for (const auto& n : names.names) {
      sink c;
      if (as_common(any)->ft->get_class(any, &context_, &c.r, n.c_str()).rc == MI_RC_OK &&
          !c.classes.empty())
        classes_[lower(n)] = c.classes[0];
    }
  }
  // Has to follow the filling of classes_, from which the ancestors are read. If Foo derives from
  // Bar, the entry of Foo is listed under both "foo" and "bar", so an enumeration of Bar finds it
  // with one lookup.
  for (auto& e : entries_) {
    e->lineage = lineage_of(e->class_name);
    for (const std::string& name : e->lineage) served_below_[name].push_back(e.get());
  }
  std::string message;
  // Comes last because the store's hooks read the entries, lineages and class descriptions, and
  // may turn on a provider's indications while the state is being loaded.
  if (start_interop(message) != cim_error::ok) return fail(message);
  return cim_error::ok;
}

cim_error harness::start_interop(std::string& message) {
  const auto& io = opts_.interop;
  bool served = false;
  std::string provider_ns;
  // With the namespaces root/cimv2 and root/interop and the default settings, served becomes true
  // and provider_ns is root/cimv2. When the interop namespace is not among those loaded, no store
  // is made and that is no error.
  for (const auto& n : namespaces_) {
    if (equal_ignore_case(n, io.name_space))
      served = true;
    else if (provider_ns.empty())
      provider_ns = n;
  }
  if (!served) return cim_error::ok;
  interop_store::options so;
  so.name_space = io.name_space;
  so.provider_namespace = provider_ns;
  so.state_dir = io.state_dir;
  so.allow_remote_listeners = io.allow_remote_listeners;
  // The array starts zeroed and its last byte is never offered to gethostname, so the name is
  // terminated even when it is cut short. On failure or an empty name the store's own default
  // stays.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) so.system_name = host;
  interop_hooks hooks;
  // The hooks capture this, which holds because the harness owns the store through impl_ and
  // cannot be copied. Local names are captured by value, since they are gone when this method
  // returns.
  hooks.lineage = [this](const std::string& cls) { return lineage_of(cls); };
  hooks.indication_classes = [this] {
    std::vector<std::string> out;
    for (const auto& e : entries_)
      if (e->kind == MI_KIND_INDICATION && e->ind()) out.push_back(e->class_name);
    return out;
  };
  hooks.set_indications = [this, provider_ns](const std::string& cls, bool on) {
    return on ? enable_indications(provider_ns, cls) : disable_indications(provider_ns, cls);
  };
  const std::string interop_ns = io.name_space;
  hooks.source_namespace = [this, interop_ns](const std::string& ns) {
    return !equal_ignore_case(ns, interop_ns) && check_namespace(ns) == cim_error::ok;
  };
  hooks.describe = [this](const std::string& cls) -> const class_info* {
    auto it = classes_.find(lower(cls));
    return it == classes_.end() ? nullptr : &it->second;
  };
  hooks.deliver = io.deliver;
  hooks.forget = io.forget;
  hooks.warn = io.warn;
  impl_->store = std::make_unique<interop_store>(std::move(so), std::move(hooks));
  // On failure the store is dropped before load's error path runs unload, which then has no store
  // to shut down. The message comes from the store.
  if (!impl_->store->load(message)) {
    impl_->store.reset();
    return cim_error::failed;
  }
  return cim_error::ok;
}

bool harness::interop_namespace(const std::string& ns) const {
  return impl_->store && equal_ignore_case(ns, impl_->store->settings().name_space);
}

interop_store* harness::interop_for(const std::string& ns, const std::string& cls) const {
  interop_store* s = impl_->store.get();
  // Both conditions are needed: a provider's class asked for in the interop namespace gives null
  // here, and so does an interop class asked for in another namespace. In both cases the caller
  // carries on with the provider.
  if (!s || !equal_ignore_case(ns, s->settings().name_space) || !interop_store::describe(cls))
    return nullptr;
  return s;
}

unload_result harness::unload() {
  if (!library_) return unload_result::not_loaded;
  // The store turns indications off through the providers' Indication records, so this has to come
  // before the cleanup below gives those records up.
  if (impl_->store) impl_->store->shut_down();
  bool refused = false;
  for (auto& e : entries_) {
    for (int k = 0; k < 4; ++k) {
      // Skips kinds the class does not offer and records given up by an earlier attempt, which is
      // what lets unload be called again after it answered threads_running.
      if (!e->record[k]) continue;
      CMPIStatus st = as_common(e->record[k])->ft->cleanup(e->record[k], &context_, 0);
      // Any other status counts as given up. The loop goes on after a refusal, so each record is
      // asked, and those given up meanwhile are acquired again below.
      if (st.rc == MI_RC_DO_NOT_UNLOAD)
        refused = true;
      else
        e->record[k] = nullptr;
    }
  }
  if (refused) {
    // The provider stays: take the records back that were given up.
    std::string message;
    for (auto& e : entries_)
      for (int k = 0; k < 4; ++k)
        if (e->factory[k] && !e->record[k] && !acquire(*e, kind_letters[k], message))
          VLX_LOG_ERROR(logger(), message);
    return unload_result::busy;
  }
  std::vector<std::shared_ptr<thread_slot>> ended;
  {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    // Ended threads are taken out under the lock but joined after it is released. If one still
    // runs, the ended ones go back into the map, so that a later unload can still join them.
    for (auto it = impl_->threads.begin(); it != impl_->threads.end();) {
      if (it->second->running) {
        ++it;
        continue;
      }
      ended.push_back(it->second);
      it = impl_->threads.erase(it);
    }
    if (!impl_->threads.empty()) {
      for (auto& s : ended) impl_->threads[s->id] = s;
      VLX_LOG_ERROR(logger(), impl_->threads.size()
                                  << " provider threads still run; the library stays loaded");
      return unload_result::threads_running;
    }
  }
  // A thread marked as not running may still be on its way out. Joining makes sure it is gone
  // before dlclose unmaps the library's code.
  for (auto& s : ended) pthread_join(s->handle, nullptr);
  impl_->store.reset();
  dlclose(library_);
  library_ = nullptr;
  // Cleared before entries_, since it holds plain pointers to the entries owned there.
  served_below_.clear();
  entries_.clear();
  registrations_.clear();
  classes_.clear();
  namespaces_.clear();
  return unload_result::unloaded;
}

// ---- requests ----

cim_error harness::check_namespace(const std::string& ns) const {
  for (const auto& n : namespaces_)
    if (equal_ignore_case(n, ns)) return cim_error::ok;
  return cim_error::invalid_namespace;
}

harness::entry* harness::find_served(const std::string& cls) {
  // Matches only the class itself, not its ancestors: a request for a base class does not find a
  // derived provider here. enumerate uses served_below_ for that.
  const std::string folded = lower(cls);
  for (auto& e : entries_)
    if (e->lineage.front() == folded) return e.get();
  return nullptr;
}

std::vector<std::string> harness::lineage_of(const std::string& cls) const {
  std::vector<std::string> out;
  std::string at = lower(cls);
  // Walks up the super classes until one is empty or not described; an undescribed one is still
  // added before the walk stops. The limit of 64 ends the walk if descriptions name each other in
  // a circle.
  for (int guard = 0; !at.empty() && guard < 64; ++guard) {
    out.push_back(at);
    auto it = classes_.find(at);
    if (it == classes_.end()) break;
    at = lower(it->second.super_class);
  }
  // Callers read the first element without a test, so an empty class name gives one empty string
  // and not an empty list.
  if (out.empty()) out.emplace_back();
  return out;
}

cim_error harness::target(const std::string& ns, const std::string& cls, int kind,
                          entry*& out) {
  // The order of the checks decides the answer: an unknown namespace, then a class without a
  // description (invalid_class), then one that is described but has no provider
  // (invalid_parameter), and last a provider without a record of the kind (not_supported).
  if (auto e = check_namespace(ns); e != cim_error::ok) return e;
  if (!classes_.count(lower(cls))) return cim_error::invalid_class;
  out = find_served(cls);
  if (!out) return cim_error::invalid_parameter;
  return out->record[kind] ? cim_error::ok : cim_error::not_supported;
}

cim_error harness::enumerate(const std::string& ns, const std::string& cls, bool deep,
                             std::vector<instance>* instances, std::vector<object_path>* paths) {
  if (auto e = check_namespace(ns); e != cim_error::ok) return e;
  if (interop_store* s = interop_for(ns, cls)) {
    if (instances) instances->clear();
    if (paths) paths->clear();
    return s->enumerate(cls, deep, instances, paths);
  }
  const std::string folded = lower(cls);
  if (!classes_.count(folded)) return cim_error::invalid_class;
  sink got;
  // An empty list to loop over for a class that nobody serves. As a named object it lets the loop
  // take either list by reference, without a copy.
  static const std::vector<entry*> none;
  const auto below = served_below_.find(folded);
  for (entry* e : below == served_below_.end() ? none : below->second) {
    const bool same = e->lineage.front() == folded;
    if (!same && !deep) continue;
    // The class that was asked for must support instances, or the request fails; a derived class
    // that does not is only passed over.
    if (!e->inst()) {
      if (same) return cim_error::not_supported;
      continue;
    }
    // Each provider is asked about its own class, not the ancestor the client named.
    object_path ref{ns, e->class_name, {}};
    mi_builder b;
    auto* ft = e->inst()->ft;
    CMPIStatus st = instances ? ft->enumerate_instances(e->inst(), &context_, &got.r, b.path(ref))
                              : ft->enumerate_instance_names(e->inst(), &context_, &got.r,
                                                             b.path(ref));
    if (st.rc != MI_RC_OK) return error_of(st);
  }
  // Results are handed over only after every provider has succeeded, so after a provider's error
  // the caller's list is as it was.
  if (instances) *instances = std::move(got.instances);
  if (paths) *paths = std::move(got.paths);
  return cim_error::ok;
}

cim_error harness::enumerate_instances(const std::string& ns, const std::string& cls,
                                       std::vector<instance>& out, bool deep) {
  return enumerate(ns, cls, deep, &out, nullptr);
}

cim_error harness::enumerate_instance_names(const std::string& ns, const std::string& cls,
                                            std::vector<object_path>& out, bool deep) {
  return enumerate(ns, cls, deep, nullptr, &out);
}

cim_error harness::get_instance(const object_path& path, instance& out) {
  if (interop_store* s = interop_for(path.name_space, path.class_name)) return s->get(path, out);
  entry* e = nullptr;
  if (cim_error r = target(path.name_space, path.class_name, 0, e); r != cim_error::ok) return r;
  sink got;
  mi_builder b;
  CMPIStatus st = e->inst()->ft->get_instance(e->inst(), &context_, &got.r, b.path(path));
  if (st.rc != MI_RC_OK) return error_of(st);
  // A provider that reports success but delivers nothing is treated as not having the instance.
  if (got.instances.empty()) return cim_error::not_found;
  out = std::move(got.instances.front());
  return cim_error::ok;
}

namespace {
// An empty filter goes to the provider as a null pointer. Otherwise the pointer belongs to the
// string given, which has to outlive the provider call.
const char* opt(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

template <class T>
void add_unique(std::vector<T>& to, T item) {
  // Keeps the first of equal items and their order. The search is linear, so a long result costs
  // time that grows with its square.
  for (const auto& x : to)
    if (x == item) return;
  to.push_back(std::move(item));
}
}  // namespace

cim_error harness::traverse(const object_path& path, const std::string& assoc_filter,
                            std::vector<instance>* instances, std::vector<object_path>* paths,
                            const traversal& call) {
  if (auto e = check_namespace(path.name_space); e != cim_error::ok) return e;
  // The class of the starting object needs a description but no provider of its own, because the
  // association providers are the ones that answer.
  if (!classes_.count(lower(path.class_name))) return cim_error::invalid_class;
  std::vector<instance> all;
  std::vector<object_path> names;
  const std::string folded_filter = lower(assoc_filter);
  for (auto& e : entries_) {
    if (!e->assoc()) continue;
    // The filter also admits derived classes: asked for a base association, every provider whose
    // lineage contains it is called. An empty filter admits all of them.
    if (!assoc_filter.empty() && !e->descends_from(folded_filter)) continue;
    sink got;
    mi_builder b;
    CMPIStatus st = call(e->assoc(), &got.r, b.path(path));
    if (st.rc != MI_RC_OK) return error_of(st);
    // Two associations can lead to the same object, so results are merged without duplicates.
    for (auto& i : got.instances) add_unique(all, std::move(i));
    if (!instances) {
      for (auto& p : got.paths) add_unique(names, std::move(p));
      continue;
    }
    // Named only: each far end as its own provider serves it.
    for (auto& p : got.paths) {
      instance far;
      // An association provider may deliver only the paths of the far ends even when instances
      // were asked for. Each path is then fetched like a client's request. An object that is gone
      // or whose class nobody serves is left out; any other error ends the whole call.
      cim_error r = get_instance(p, far);
      if (r == cim_error::ok)
        add_unique(all, std::move(far));
      else if (r != cim_error::not_found && r != cim_error::invalid_parameter)
        return r;
    }
  }
  if (instances) *instances = std::move(all);
  if (paths) *paths = std::move(names);
  return cim_error::ok;
}

cim_error harness::associators(const object_path& path, std::vector<instance>& out,
                               const std::string& assoc_class, const std::string& result_class,
                               const std::string& role, const std::string& result_role) {
  return traverse(path, assoc_class, &out, nullptr,
                  [&](CMPIAssociationMI* mi, mi_result* r, const mi_object_path* p) {
                    return mi->ft->associators(mi, &context_, r, p, opt(assoc_class),
                                               opt(result_class), opt(role), opt(result_role));
                  });
}

cim_error harness::associator_names(const object_path& path, std::vector<object_path>& out,
                                    const std::string& assoc_class,
                                    const std::string& result_class, const std::string& role,
                                    const std::string& result_role) {
  return traverse(path, assoc_class, nullptr, &out,
                  [&](CMPIAssociationMI* mi, mi_result* r, const mi_object_path* p) {
                    return mi->ft->associator_names(mi, &context_, r, p, opt(assoc_class),
                                                    opt(result_class), opt(role),
                                                    opt(result_role));
                  });
}

cim_error harness::references(const object_path& path, std::vector<instance>& out,
                              const std::string& result_class, const std::string& role) {
  return traverse(path, result_class, &out, nullptr,
                  [&](CMPIAssociationMI* mi, mi_result* r, const mi_object_path* p) {
                    return mi->ft->references(mi, &context_, r, p, opt(result_class), opt(role));
                  });
}

cim_error harness::reference_names(const object_path& path, std::vector<object_path>& out,
                                   const std::string& result_class, const std::string& role) {
  return traverse(path, result_class, nullptr, &out,
                  [&](CMPIAssociationMI* mi, mi_result* r, const mi_object_path* p) {
                    return mi->ft->reference_names(mi, &context_, r, p, opt(result_class),
                                                   opt(role));
                  });
}

cim_error harness::invoke_method(const object_path& path, const std::string& method,
                                 const named_values& in, method_result& out) {
  if (auto e = check_namespace(path.name_space); e != cim_error::ok) return e;
  auto cls = classes_.find(lower(path.class_name));
  if (cls == classes_.end()) return cim_error::invalid_class;
  const feature_info* f = cls->second.feature(method);
  // A property of that name is not enough: the feature must be flagged as a method. This is
  // checked before target, so an unknown method is reported as such even when the class has no
  // provider.
  if (!f || !(f->flags & MI_FLAG_METHOD)) return cim_error::method_not_found;
  entry* e = nullptr;
  if (cim_error r = target(path.name_space, path.class_name, 1, e); r != cim_error::ok) return r;
  sink got;
  mi_builder b;
  CMPIStatus st = e->meth()->ft->invoke_method(e->meth(), &context_, &got.r, b.path(path),
                                               f->name.c_str(), in.size(), b.named(in));
  if (st.rc != MI_RC_OK) return error_of(st);
  out.out = std::move(got.values);
  // A method that delivered no return value gives a default value, which is null and has type 0.
  out.return_value = got.return_value ? *got.return_value : value{};
  return cim_error::ok;
}

cim_error harness::create_instance(const instance& inst) {
  object_path unused;
  std::string message;
  return create_instance(inst, unused, message);
}

cim_error harness::create_instance(const instance& inst, object_path& created,
                                   std::string& message) {
  if (interop_store* s = interop_for(inst.name_space, inst.class_name))
    return s->create(inst, created, message);
  // Only reached when the class is not an interop class. The interop namespace takes no instances
  // of a provider's class, even one that is served elsewhere.
  if (interop_namespace(inst.name_space)) {
    message = "only " + std::string(interop_store::filter_class) + ", " +
              interop_store::destination_class + " and " + interop_store::subscription_class +
              " instances are made in " + inst.name_space;
    return cim_error::not_supported;
  }
  entry* e = nullptr;
  if (cim_error r = target(inst.name_space, inst.class_name, 0, e); r != cim_error::ok) return r;
  sink got;
  mi_builder b;
  // Carries only the namespace and class; the key values are in the instance.
  object_path ref{inst.name_space, inst.class_name, {}};
  return error_of(e->inst()->ft->create_instance(e->inst(), &context_, &got.r, b.path(ref),
                                                 b.instance(inst)));
}

cim_error harness::modify_instance(const object_path& path, const instance& inst) {
  if (interop_namespace(path.name_space)) return cim_error::not_supported;
  entry* e = nullptr;
  if (cim_error r = target(path.name_space, path.class_name, 0, e); r != cim_error::ok) return r;
  sink got;
  mi_builder b;
  return error_of(e->inst()->ft->modify_instance(e->inst(), &context_, &got.r, b.path(path),
                                                 b.instance(inst)));
}

cim_error harness::delete_instance(const object_path& path) {
  std::string message;
  return delete_instance(path, message);
}

cim_error harness::delete_instance(const object_path& path, std::string& message) {
  if (interop_store* s = interop_for(path.name_space, path.class_name))
    return s->remove(path, message);
  if (interop_namespace(path.name_space)) return cim_error::not_supported;
  entry* e = nullptr;
  if (cim_error r = target(path.name_space, path.class_name, 0, e); r != cim_error::ok) return r;
  sink got;
  mi_builder b;
  return error_of(e->inst()->ft->delete_instance(e->inst(), &context_, &got.r, b.path(path)));
}

cim_error harness::get_class(const std::string& ns, const std::string& cls, class_info& out) {
  if (auto e = check_namespace(ns); e != cim_error::ok) return e;
  // interop_for gives a store only when describe knows the class, so the pointer can be followed
  // without a test.
  if (interop_for(ns, cls)) {
    out = *interop_store::describe(cls);
    return cim_error::ok;
  }
  if (entries_.empty()) return cim_error::invalid_class;
  // One provider's Method record answers for the library's other classes too, so the class asked
  // for needs no provider of its own.
  void* any = entries_.front()->record[1];
  sink got;
  CMPIStatus st = as_common(any)->ft->get_class(any, &context_, &got.r, cls.c_str());
  if (st.rc != MI_RC_OK) return error_of(st);
  if (got.classes.empty()) return cim_error::invalid_class;
  out = std::move(got.classes.front());
  return cim_error::ok;
}

cim_error harness::enumerate_class_names(const std::string& ns, std::vector<std::string>& out) {
  if (auto e = check_namespace(ns); e != cim_error::ok) return e;
  out.clear();
  if (entries_.empty()) return cim_error::ok;
  void* any = entries_.front()->record[1];
  sink got;
  CMPIStatus st = as_common(any)->ft->enumerate_class_names(any, &context_, &got.r);
  out = std::move(got.names);
  if (interop_namespace(ns))
    for (const auto& c : interop_store::classes()) out.push_back(c.name);
  return error_of(st);
}

cim_error harness::enable_indications(const std::string& ns, const std::string& cls) {
  entry* e = nullptr;
  if (cim_error r = target(ns, cls, 3, e); r != cim_error::ok)
    return r == cim_error::invalid_parameter ? cim_error::not_supported : r;
  return error_of(e->ind()->ft->enable_indications(e->ind(), &context_));
}

cim_error harness::disable_indications(const std::string& ns, const std::string& cls) {
  entry* e = nullptr;
  if (cim_error r = target(ns, cls, 3, e); r != cim_error::ok)
    return r == cim_error::invalid_parameter ? cim_error::not_supported : r;
  return error_of(e->ind()->ft->disable_indications(e->ind(), &context_));
}

// ---- model paths ----

namespace {

// Turns a key value as the path text gives it (boolean, uint64, sint64, real64 or string) into the
// type the class description asks for. It returns false when the form or the range does not fit,
// and out is then left alone.
bool fits(int type, const value& v, value& out) {
  const bool is_unsigned = v.type == MI_UINT64;
  const bool is_signed = v.type == MI_SINT64;
  auto range_u = [&](std::uint64_t max) {
    // Numbers written with a sign arrive as sint64 and are refused for unsigned types. For a uint8
    // key 255 fits and 256 does not.
    if (is_signed || !is_unsigned || v.u > max) return false;
    out = value::unsigned_of(type, v.u);
    return true;
  };
  auto range_s = [&](std::int64_t min, std::int64_t max) {
    std::int64_t x;
    if (is_unsigned) {
      // Compared while still unsigned, since the cast below could turn a large value into a
      // negative one that passes the range check. For a sint8 key, 127 fits and 200 stops here.
      if (v.u > static_cast<std::uint64_t>(max)) return false;
      x = static_cast<std::int64_t>(v.u);
    } else if (is_signed) {
      x = v.s;
    } else {
      return false;
    }
    if (x < min || x > max) return false;
    out = value::signed_of(type, x);
    return true;
  };
  switch (type) {
    case MI_BOOLEAN:
      if (v.type != MI_BOOLEAN) return false;
      out = v;
      return true;
    case MI_UINT8: return range_u(0xff);
    case MI_UINT16: return range_u(0xffff);
    case MI_UINT32: return range_u(0xffffffffu);
    case MI_UINT64: return range_u(std::numeric_limits<std::uint64_t>::max());
    case MI_SINT8: return range_s(-128, 127);
    case MI_SINT16: return range_s(-32768, 32767);
    case MI_SINT32: return range_s(std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max());
    case MI_SINT64: return range_s(std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max());
    case MI_REAL32:
    case MI_REAL64:
      // Whole numbers are accepted for real keys too, so 5 becomes 5.0.
      if (v.type == MI_REAL64) out = value::real_of(type, v.r);
      else if (is_unsigned) out = value::real_of(type, static_cast<double>(v.u));
      else if (is_signed) out = value::real_of(type, static_cast<double>(v.s));
      else return false;
      return true;
    case MI_STRING:
      if (v.type != MI_STRING) return false;
      out = v;
      return true;
    case MI_DATETIME:
      // Path text has no datetime form of its own, so the key arrives as a string. Only its length
      // of 25 characters is checked here, not its content.
      if (v.type != MI_STRING || v.text.size() != 25) return false;
      out = value::datetime(v.text);
      return true;
    case MI_CHAR16:
      if (v.type != MI_STRING || v.text.size() != 1) return false;
      // The cast through unsigned char keeps a byte above 0x7f from turning into a large code by
      // sign extension.
      out = value::unsigned_of(MI_CHAR16, static_cast<unsigned char>(v.text[0]));
      return true;
    default: return false;
  }
}

}  // namespace

// Types the keys of a path in place, and follows reference keys into the paths they hold. A
// failure can leave p partly converted, so callers pass a copy they can throw away.
cim_error harness::type_path(const std::string& ns, object_path& p, int depth) {
  // A reference key holds a path as quoted text, which may itself hold another. The outermost path
  // has depth 0, and anything nested deeper than 8 is refused.
  if (depth > 8) return cim_error::invalid_parameter;
  auto cls = classes_.find(lower(p.class_name));
  if (cls == classes_.end()) return cim_error::invalid_parameter;
  p.name_space = ns;
  std::size_t keys = 0;
  for (auto& [name, v] : p.keys) {
    const feature_info* f = cls->second.feature(name);
    if (!f || !(f->flags & MI_FLAG_KEY) || (f->flags & MI_FLAG_METHOD))
      return cim_error::invalid_parameter;
    ++keys;
    value typed;
    if (f->flags & MI_FLAG_REFERENCE) {
      if (v.type != MI_STRING) return cim_error::invalid_parameter;
      auto nested = parse_model_path(v.text);
      if (!nested) return cim_error::invalid_parameter;
      // The nested object gets the same namespace as the outer one. Its class has to be described
      // but need not be served; parse_path asks that of the outermost class alone.
      if (cim_error e = type_path(ns, *nested, depth + 1); e != cim_error::ok) return e;
      typed = value::reference(std::move(*nested));
    } else if (!fits(f->type, v, typed)) {
      return cim_error::invalid_parameter;
    }
    // The key takes the spelling of the class description, so the provider sees its own names
    // whatever the client wrote.
    name = f->name;
    v = std::move(typed);
  }
  // Catches missing keys: for a class with two keys, a path that gives only one counts 1 and is
  // refused.
  if (keys != cls->second.num_keys) return cim_error::invalid_parameter;
  return cim_error::ok;
}

cim_error harness::parse_path(const std::string& ns, const std::string& text, object_path& out) {
  if (auto e = check_namespace(ns); e != cim_error::ok) return e;
  auto p = parse_model_path(text);
  if (!p || !find_served(p->class_name)) return cim_error::invalid_parameter;
  if (cim_error e = type_path(ns, *p, 0); e != cim_error::ok) return e;
  // Written only once the whole path has been typed, so out keeps its value on failure.
  out = std::move(*p);
  return cim_error::ok;
}

// ---- what tests watch ----

bool harness::wait_indications(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(impl_->mutex);
  // Counts the indications waiting in the list, and take_indications empties it. After two have
  // been taken, waiting for 1 needs a new one, not the third in all.
  return impl_->changed.wait_for(hold, timeout, [&] { return impl_->indications.size() >= n; });
}

std::vector<instance> harness::take_indications() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  std::vector<instance> out;
  // The swap hands the list over and empties it in one step under the lock, so no indication is
  // lost or returned twice.
  out.swap(impl_->indications);
  return out;
}

void harness::fix_clock(std::int64_t usec, std::int32_t offset) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->clock_fixed = true;
  impl_->clock_usec = usec;
  impl_->clock_offset = offset;
}

void harness::release_clock() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  impl_->clock_fixed = false;
}

std::vector<sleep_record> harness::sleeps() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->sleeps;
}

bool harness::wait_sleeps(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(impl_->mutex);
  // Unlike indications, the sleep records are never taken out, so n counts from the start of the
  // harness and goes on across loads.
  return impl_->changed.wait_for(hold, timeout, [&] { return impl_->sleeps.size() >= n; });
}

std::size_t harness::sleeping() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->asleep;
}

bool harness::wait_sleeping(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(impl_->mutex);
  return impl_->changed.wait_for(hold, timeout, [&] { return impl_->asleep >= n; });
}

std::size_t harness::threads_running() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  std::size_t n = 0;
  // Slots of threads that have ended but are not joined yet are still in the map, hence the count
  // of running ones and not the size.
  for (const auto& [id, slot] : impl_->threads) n += slot->running ? 1 : 0;
  return n;
}

}  // namespace cimserver

namespace cimserver {

bool harness::wait_threads_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(impl_->mutex);
  // Each ending thread signals from thread_main, which makes this look at all slots again. With no
  // threads in the map it returns true at once.
  return impl_->changed.wait_for(hold, timeout, [&] {
    for (const auto& [id, slot] : impl_->threads)
      if (slot->running) return false;
    return true;
  });
}

void harness::wake_all() {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  // A thread that is asleep wakes now; one that is busy finds the flag set and returns at once
  // from its next sleep. Each thread uses its flag up with that one sleep.
  for (auto& [id, slot] : impl_->threads) slot->wake_pending = true;
  impl_->changed.notify_all();
}

}  // namespace cimserver
