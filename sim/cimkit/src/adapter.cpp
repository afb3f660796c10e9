// The adapter: turns the server's calls on a provider's records into
// numbered operations on its registration's dispatch procedure, one
// operation at a time per registration, and answers GetInstance and the
// association traversals from the enumeration when the provider does not.
#include <mutex>
#include <vector>

#include "cimkit/cimom.h"
#include "cimkit/handlers.h"
#include "cimkit/provider.h"
#include "cimkit/status.h"
#include "cimkit/thread.h"
#include "context.h"
#include "convert.h"
#include "kit_log.h"

namespace cimple {

namespace detail {
// The function-local static is built on the first call, once even when several threads arrive
// together, so logging does not depend on the initialisation order of other source files.
const vlx::vlx_logger& kit_logger() {
  static const vlx::vlx_logger logger = vlx::get_logger("cimkit");
  return logger;
}
}  // namespace detail

using detail::conv_error;
using detail::mi_arena;

// Holds one provider object and the means to reach it. The factory creates the adapter and calls
// start; the last mi_cleanup calls stop and deletes it. In between, the record entries below find
// it through the static block, convert the server's arguments and go through send or call, which
// is where locking and the kit context are set up. The entries also read the fields directly,
// which is why they are public.
class CMPI_Adapter {
 public:
  // Only stores the two pointers. The provider object does not exist until start has run, because
  // creating it is itself an operation that needs the caller's context.
  CMPI_Adapter(const provider_registration* reg, const CMPIBroker* broker)
      : reg_(reg), broker_(broker) {}

  // Sends one operation under the registration's lock and the kit context.
  int call(const CMPIContext* ctx, int op, void* a1 = nullptr, void* a2 = nullptr,
           void* a3 = nullptr, void* a4 = nullptr, void* a5 = nullptr, void* a6 = nullptr,
           void* a7 = nullptr) {
    // Held for the whole dispatch, so a second thread waits until the provider has answered. It is
    // recursive because enable_indications and disable_indications already hold it when they call
    // send, and a provider that re-enters the adapter on the same thread must not block on itself.
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Declared after the lock, so it is undone first: the thread leaves the kit context before
    // another thread can enter the provider.
    detail::context_scope scope(broker_, ctx);
    int status = reg_->proc(reg_, op, a1, a2, a3, a4, a5, a6, a7, nullptr);
    // An unserved operation is logged but still returned, so the caller decides what it means;
    // rc_of turns it into "not supported".
    if (status == PROVIDER_PROC_UNSERVED)
      CIMKIT_LOG_ERROR(reg_->provider_name << " answered operation " << op
                                           << " as not served");
    return status;
  }

  // An operation on the provider object: it goes as argument 1.
  int send(const CMPIContext* ctx, int op, void* a2 = nullptr, void* a3 = nullptr,
           void* a4 = nullptr, void* a5 = nullptr, void* a6 = nullptr, void* a7 = nullptr) {
    // Reads provider_ at the time of the call, so it is meant for use between start and stop. The
    // arguments shift by one: a2 here is argument 2 of the operation code's list.
    return call(ctx, op, provider_, a2, a3, a4, a5, a6, a7);
  }

  // The order matters. CREATE_PROVIDER fills provider_ through its address, and LOAD then gets the
  // pointer by value, so it would see null if it ran first. The class description comes last and
  // falls back to the one in the registration when the provider leaves meta_ null.
  void start(const CMPIContext* ctx) {
    call(ctx, OPERATION_CREATE_PROVIDER, &provider_);
    call(ctx, OPERATION_LOAD, provider_);
    call(ctx, OPERATION_GET_META_CLASS, &meta_);
    if (!meta_) meta_ = meta_class_of(reg_);
    // Stays null without a class description; the class-name loop and repository() pass that null
    // on rather than reading through it.
    repo_ = meta_ ? meta_->meta_repository : nullptr;
  }

  // Mirrors start: the provider unloads while its object still exists and is destroyed afterwards.
  // Clearing provider_ keeps the adapter from holding a pointer to the destroyed object.
  void stop(const CMPIContext* ctx) {
    call(ctx, OPERATION_UNLOAD, provider_);
    call(ctx, OPERATION_DESTROY_PROVIDER, provider_);
    provider_ = nullptr;
  }

  // The repository as operation 13 gives it, for class look-ups; every
  // other operation uses the one of the class description.
  const Meta_Repository* repository(const CMPIContext* ctx) {
    const Meta_Repository* repo = nullptr;
    // A nonzero status and a null repository are treated alike, so a provider that does not serve
    // operation 13 still answers class look-ups from its class description.
    if (call(ctx, OPERATION_GET_REPOSITORY, &repo) != 0 || !repo) repo = repo_;
    return repo;
  }

  const provider_registration* reg_;
  const CMPIBroker* broker_;
  // Guards the dispatch procedure and indications_enabled_. It is separate from the lock in the
  // static block, which guards the adapter's creation, its removal and the reference count.
  std::recursive_mutex mutex_;
  void* provider_ = nullptr;
  const Meta_Class* meta_ = nullptr;
  const Meta_Repository* repo_ = nullptr;
  // Whether the provider holds the delivery callback. Read and written under mutex_, so enabling
  // twice sends only one operation.
  bool indications_enabled_ = false;
};

namespace {

CMPIStatus make_status(int32_t rc) { return CMPIStatus{rc, nullptr}; }

// The CIM status of a kit status.
int32_t rc_of(int status) {
  // One switch serves the statuses of all operations because their nonzero values do not overlap.
  // For example 61 becomes "not supported", 90 becomes "not found", and 70, which has no case,
  // ends in the default as a general failure.
  switch (status) {
    case 0: return MI_RC_OK;
    case GET_INSTANCE_NOT_FOUND:
    case DELETE_INSTANCE_NOT_FOUND:
    case MODIFY_INSTANCE_NOT_FOUND: return MI_RC_ERR_NOT_FOUND;
    case GET_INSTANCE_UNSUPPORTED:
    case CREATE_INSTANCE_UNSUPPORTED:
    case DELETE_INSTANCE_UNSUPPORTED:
    case MODIFY_INSTANCE_UNSUPPORTED:
    case ENUM_ASSOCIATOR_NAMES_UNSUPPORTED:
    case ENUM_REFERENCES_UNSUPPORTED:
    case ENUM_ASSOCIATORS_UNSUPPORTED:
    case INVOKE_METHOD_UNSUPPORTED:
    case PROVIDER_PROC_UNSERVED: return MI_RC_ERR_NOT_SUPPORTED;
    case INVOKE_METHOD_ACCESS_DENIED: return MI_RC_ERR_ACCESS_DENIED;
    default: return MI_RC_ERR_FAILED;
  }
}

int32_t rc_of(conv_error err) {
  // Used after a conversion returned no instance. An error other than invalid_class, whatever it
  // is, is reported as an invalid parameter.
  return err == conv_error::invalid_class ? MI_RC_ERR_INVALID_CLASS : MI_RC_ERR_INVALID_PARAMETER;
}

// The handle of each record is the static block, not the adapter, so a record needs no update when
// the adapter is deleted and later created anew.
CMPI_Static_Data* block_of(void* hdl) { return static_cast<CMPI_Static_Data*>(hdl); }
template <class MI>
CMPI_Adapter* adapter_of(MI* mi) {
  return block_of(mi->hdl)->adapter;
}

// What an enumeration delivered: the instances it took over and the
// end-of-enumeration calls seen.
struct collector {
  std::vector<Ref<Instance>> items;
  int end_calls = 0;
  int end_status = 0;
  bool delivered_after_end = false;

  // The callback passed to the provider as a plain pointer, with the collector as client data. A
  // null instance marks the end and carries the final status. It answers true each time, so the
  // provider is not asked to stop early.
  static bool proc(Instance* inst, int status, void* data) {
    auto* self = static_cast<collector*>(data);
    if (!inst) {
      ++self->end_calls;
      self->end_status = status;
      return true;
    }
    // A late instance is noted for well_formed but still stored, because the Ref has to take over
    // its reference; returning early here would leak it.
    if (self->end_calls) self->delivered_after_end = true;
    self->items.emplace_back(inst);
    return true;
  }
  // A traversal the provider does not serve must not be closed.
  bool untouched(const CMPI_Adapter* a, int op) const {
    // Either an end call or an instance counts as a delivery. Falling back after one of them would
    // mix the provider's partial answer with the derived one, so the callers give up with a
    // failure instead.
    if (end_calls == 0 && items.empty()) return true;
    CIMKIT_LOG_ERROR(a->reg_->provider_name << " operation " << op
                                            << " answered unsupported but delivered");
    return false;
  }
  // A finished enumeration must have been closed exactly once.
  bool well_formed(const CMPI_Adapter* a, int op) const {
    // Zero end calls, two end calls, or an instance after the end all make the result unusable.
    // One end call followed by an instance fails as well, although the count is right.
    if (end_calls == 1 && !delivered_after_end) return true;
    CIMKIT_LOG_ERROR(a->reg_->provider_name << " operation " << op << " made " << end_calls
                                            << " end-of-enumeration calls");
    return false;
  }
};

// Runs operation 6 over the registration's own class.
int enumerate(CMPI_Adapter* a, const CMPIContext* ctx, const char* ns, collector& out) {
  Ref<Instance> model(create(a->meta_, false));
  if (ns) model->name_space = ns;
  int status = a->send(ctx, OPERATION_ENUM_INSTANCES, model.get(),
                       reinterpret_cast<void*>(&collector::proc), &out);
  // well_formed stands first so that a badly closed enumeration is logged even when the provider
  // also reported an error. The provider's own nonzero status is kept; only a 0 is replaced by a
  // failure.
  if (!out.well_formed(a, OPERATION_ENUM_INSTANCES) && status == 0) status = ENUM_INSTANCES_FAILED;
  return status;
}

// ---- common entries ----

template <class MI>
CMPIStatus mi_cleanup(MI* mi, const CMPIContext* ctx, int32_t) {
  // The records of one provider share a single adapter, so each cleanup gives back one reference.
  // With two factory calls the count is 2: the first cleanup only lowers it to 1, and the second
  // stops and deletes the adapter. A cleanup with nothing left to release answers OK.
  CMPI_Static_Data* block = block_of(mi->hdl);
  std::lock_guard<std::mutex> hold(block->lock);
  if (!block->adapter || block->references == 0) return make_status(MI_RC_OK);
  if (block->references == 1) {
    // Asked only for the last reference. A refusal returns before the count changes, so it stays
    // at 1, the provider keeps running and a later cleanup can try again.
    if (!unload_allowed()) {
      CIMKIT_LOG_DEBUG(block->adapter->reg_->provider_name << " must not be unloaded now");
      return make_status(MI_RC_DO_NOT_UNLOAD);
    }
    // stop must come before the delete, since it still sends two operations through the adapter.
    // The null pointer tells the next factory call to create a new one.
    block->adapter->stop(ctx);
    delete block->adapter;
    block->adapter = nullptr;
  }
  --block->references;
  return make_status(MI_RC_OK);
}

template <class MI>
CMPIStatus mi_get_class(MI* mi, const CMPIContext* ctx, mi_result* result, const char* name) {
  CMPI_Adapter* a = adapter_of(mi);
  const Meta_Class* mc = find_meta_class(a->repository(ctx), name);
  if (!mc) return make_status(MI_RC_ERR_INVALID_CLASS);
  mi_arena arena;
  // Callbacks in the result may be null, here and in the other entries; the value is then dropped
  // and the status is still OK.
  if (result->klass) result->klass(result, arena.klass(mc));
  return make_status(MI_RC_OK);
}

template <class MI>
CMPIStatus mi_enumerate_class_names(MI* mi, const CMPIContext* ctx, mi_result* result) {
  CMPI_Adapter* a = adapter_of(mi);
  const Meta_Repository* repo = a->repository(ctx);
  // The test of repo inside the condition makes a missing repository an empty list rather than an
  // error.
  for (std::size_t i = 0; repo && i < repo->num_meta_classes; ++i) {
    if (result->class_name) result->class_name(result, repo->meta_classes[i]->name);
  }
  return make_status(MI_RC_OK);
}

// ---- instances ----

CMPIStatus enum_common(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result* result,
                       const mi_object_path* ref, bool names) {
  CMPI_Adapter* a = adapter_of(mi);
  // The enumeration is collected in full before anything is passed on, so the server receives no
  // partial list when the provider fails or closes it wrongly.
  collector got;
  int status = enumerate(a, ctx, ref ? ref->name_space : nullptr, got);
  if (status != 0) return make_status(rc_of(status));
  mi_arena arena;
  const char* ns = ref ? ref->name_space : nullptr;
  for (const auto& inst : got.items) {
    if (names) {
      // An instance for which the arena gives no path is left out of the names, while the rest
      // still go back.
      if (const mi_object_path* p = arena.path(inst.get(), ns); p && result->path)
        result->path(result, p);
    } else if (result->instance) {
      result->instance(result, arena.instance(inst.get(), ns));
    }
  }
  return make_status(MI_RC_OK);
}

CMPIStatus enumerate_instance_names(CMPIInstanceMI* mi, const CMPIContext* ctx,
                                    mi_result* result, const mi_object_path* ref) {
  return enum_common(mi, ctx, result, ref, true);
}

CMPIStatus enumerate_instances(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result* result,
                               const mi_object_path* ref) {
  return enum_common(mi, ctx, result, ref, false);
}

CMPIStatus get_instance(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result* result,
                        const mi_object_path* ref) {
  CMPI_Adapter* a = adapter_of(mi);
  conv_error err = conv_error::none;
  // The model carries the requested keys. It is also what the fallback below compares against, so
  // it has to outlive both attempts.
  Ref<Instance> model(detail::from_path(a->repo_, ref, err));
  if (!model) return make_status(rc_of(err));
  Instance* found = nullptr;
  int status = a->send(ctx, OPERATION_GET_INSTANCE, model.get(), &found);
  // Takes over whatever the provider stored, whatever the status, so an instance left behind
  // together with an error is released too.
  Ref<Instance> hold(found);
  if (status == GET_INSTANCE_UNSUPPORTED) {
    collector got;
    // Set before the search, so NOT_FOUND stands unless an enumerated instance has the same keys
    // as the model. The first match wins, and hold then shares its reference, which keeps it alive
    // after the collector is gone.
    status = GET_INSTANCE_NOT_FOUND;
    if (enumerate(a, ctx, ref->name_space, got) == 0) {
      for (auto& inst : got.items) {
        if (key_eq(model.get(), inst.get())) {
          hold = inst;
          status = 0;
          break;
        }
      }
    }
  }
  if (status != 0) return make_status(rc_of(status));
  // Covers a provider that answers OK but stores no instance.
  if (!hold) return make_status(MI_RC_ERR_NOT_FOUND);
  mi_arena arena;
  if (result->instance) result->instance(result, arena.instance(hold.get(), ref->name_space));
  return make_status(MI_RC_OK);
}

CMPIStatus create_instance(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result*,
                           const mi_object_path* ref, const mi_instance* inst) {
  CMPI_Adapter* a = adapter_of(mi);
  conv_error err = conv_error::none;
  Ref<Instance> in(detail::from_instance(a->repo_, inst, err));
  if (!in) return make_status(rc_of(err));
  // The provider borrows the instance for the call: in keeps the reference and releases it on
  // return.
  return make_status(rc_of(a->send(ctx, OPERATION_CREATE_INSTANCE, in.get())));
}

CMPIStatus modify_instance(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result*,
                           const mi_object_path* ref, const mi_instance* inst) {
  CMPI_Adapter* a = adapter_of(mi);
  conv_error err = conv_error::none;
  // Two conversions, since the path says which instance to change and the second argument holds
  // the new values. An error in either one ends the call before the provider sees anything.
  Ref<Instance> model(detail::from_path(a->repo_, ref, err));
  if (!model) return make_status(rc_of(err));
  Ref<Instance> in(detail::from_instance(a->repo_, inst, err));
  if (!in) return make_status(rc_of(err));
  return make_status(rc_of(a->send(ctx, OPERATION_MODIFY_INSTANCE, model.get(), in.get())));
}

CMPIStatus delete_instance(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result*,
                           const mi_object_path* ref) {
  CMPI_Adapter* a = adapter_of(mi);
  conv_error err = conv_error::none;
  Ref<Instance> model(detail::from_path(a->repo_, ref, err));
  if (!model) return make_status(rc_of(err));
  return make_status(rc_of(a->send(ctx, OPERATION_DELETE_INSTANCE, model.get())));
}

// ---- methods ----

CMPIStatus invoke_method(CMPIMethodMI* mi, const CMPIContext* ctx, mi_result* result,
                         const mi_object_path* ref, const char* method, size_t num_in,
                         const mi_named_value* in) {
  CMPI_Adapter* a = adapter_of(mi);
  const Meta_Method* mm = find_method(a->meta_, method);
  // A method without a parameter record cannot be invoked, because that record carries the
  // arguments in and the results out.
  if (!mm || !mm->parameters) return make_status(MI_RC_ERR_METHOD_NOT_FOUND);
  const Meta_Repository* repo = a->repo_;
  conv_error err = conv_error::none;
  Ref<Instance> target(detail::from_path(repo, ref, err));
  if (!target) return make_status(rc_of(err));
  Ref<Instance> params(create(mm->parameters, false));
  for (size_t i = 0; i < num_in; ++i) {
    const Meta_Feature* f = find_feature(mm->parameters, in[i].name);
    // Rejects an unknown name, a parameter not marked IN and a value that does not convert. All of
    // them are checked before the dispatch, so the provider does not run with half of its
    // arguments.
    if (!f || !(f->flags & CIMPLE_FLAG_IN) ||
        !detail::set_feature(params.get(), f, &in[i].value, repo))
      return make_status(MI_RC_ERR_INVALID_PARAMETER);
  }
  int status = a->send(ctx, OPERATION_INVOKE_METHOD, target.get(), params.get());
  // Unlike the other entries this one lists the failures instead of testing for 0, so a provider
  // status such as 5 goes on to the results below.
  switch (status) {
    case INVOKE_METHOD_FAILED:
    case INVOKE_METHOD_UNSUPPORTED:
    case INVOKE_METHOD_ACCESS_DENIED:
    case PROVIDER_PROC_UNSERVED: return make_status(rc_of(status));
    default: break;
  }
  // Every other status is success: the OUT values and the return value go
  // back, an instance left in an OUT reference as its object path.
  mi_arena arena;
  const Meta_Class* pc = mm->parameters;
  for (std::size_t i = 0; i < pc->num_meta_features; ++i) {
    const Meta_Feature* f = pc->meta_features[i];
    const bool rv = equal_ignore_case(f->name, "return_value");
    // The return value is found by its name and needs no OUT flag. It goes back under a null name,
    // which is how the receiver tells it from the OUT parameters. A parameter that is both IN and
    // OUT is returned as well.
    if (!rv && !(f->flags & CIMPLE_FLAG_OUT)) continue;
    mi_value v = arena.feature_value(params.get(), f, ref->name_space);
    if (result->value) result->value(result, rv ? nullptr : f->name, &v);
  }
  return make_status(MI_RC_OK);
}

// ---- associations ----

// Whether the association instance names the source in the role (any
// reference when role is empty); the role found goes to *which.
bool names_source(const Instance* assoc, const Instance* source, const String& role,
                  const Meta_Reference** which) {
  const Meta_Class* mc = assoc->meta_class;
  for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
    const Meta_Feature* f = mc->meta_features[i];
    // Embedded instances are references too, but they are contained values rather than ends of the
    // association. The check also has to precede the cast to Meta_Reference below.
    if (!is_reference(f) || (f->flags & CIMPLE_FLAG_EMBEDDED_INSTANCE)) continue;
    if (!role.empty() && !role.equal_ignore_case(f->name)) continue;
    const auto* mr = reinterpret_cast<const Meta_Reference*>(f);
    if (key_eq(reference_at(assoc, mr), source)) {
      if (which) *which = mr;
      return true;
    }
  }
  return false;
}

bool class_matches(const Meta_Repository* repo, const String& cls, const Meta_Class* mc) {
  // An empty name means no restriction, while a name missing from the repository matches nothing.
  // Callers thus give an empty result for an unknown class, not an error.
  if (cls.empty()) return true;
  const Meta_Class* want = find_meta_class(repo, cls.c_str());
  return want && is_subclass(want, mc);
}

// The far ends of the associations that name the source, each once.
void far_ends(const Meta_Repository* repo, const std::vector<Ref<Instance>>& assocs,
              const Instance* source, const String& result_class, const String& role,
              const String& result_role, std::vector<const Instance*>& out) {
  // For each reference that names the source, the other references of the same association are its
  // far ends. With references to A and B and source A, i=0 matches and j=1 yields B. If both name
  // A, i=0 yields A through j=1, and i=1 yields A again through j=0, which the search below drops.
  // The output points into the association instances, so assocs must outlive it.
  for (const auto& assoc : assocs) {
    const Meta_Class* mc = assoc->meta_class;
    for (std::size_t i = 0; i < mc->num_meta_features; ++i) {
      const Meta_Feature* near = mc->meta_features[i];
      if (!is_reference(near) || (near->flags & CIMPLE_FLAG_EMBEDDED_INSTANCE)) continue;
      if (!role.empty() && !role.equal_ignore_case(near->name)) continue;
      if (!key_eq(reference_at(assoc.get(), reinterpret_cast<const Meta_Reference*>(near)),
                  source))
        continue;
      for (std::size_t j = 0; j < mc->num_meta_features; ++j) {
        const Meta_Feature* far = mc->meta_features[j];
        if (j == i || !is_reference(far) || (far->flags & CIMPLE_FLAG_EMBEDDED_INSTANCE))
          continue;
        if (!result_role.empty() && !result_role.equal_ignore_case(far->name)) continue;
        const Instance* end =
            reference_at(assoc.get(), reinterpret_cast<const Meta_Reference*>(far));
        if (!end || !class_matches(repo, result_class, end->meta_class)) continue;
        bool seen = false;
        // Compares keys, not pointers: two association instances hold separate copies of the same
        // end. The scan is linear, so the cost grows with the square of the number of ends.
        for (const Instance* o : out) seen = seen || key_eq(o, end);
        if (!seen) out.push_back(end);
      }
    }
  }
}

// The filters reach the provider as String pointers, so an absent filter becomes an empty string
// instead of null.
String text_or_empty(const char* s) { return String(s ? s : ""); }

CMPIStatus associators_common(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                              const mi_object_path* ref, const char* assoc_class,
                              const char* result_class_text, const char* role_text,
                              const char* result_role_text, bool names) {
  CMPI_Adapter* a = adapter_of(mi);
  const Meta_Repository* repo = a->repo_;
  // The registration serves one association class. A request for an unrelated one is a valid
  // question with no results, hence OK without calling the provider.
  if (assoc_class && *assoc_class && !class_matches(repo, assoc_class, a->meta_))
    return make_status(MI_RC_OK);
  conv_error err = conv_error::none;
  Ref<Instance> source(detail::from_path(repo, ref, err));
  if (!source) return make_status(rc_of(err));
  String result_class = text_or_empty(result_class_text), role = text_or_empty(role_text),
         result_role = text_or_empty(result_role_text);
  mi_arena arena;
  const char* ns = ref->name_space;
  // Up to three attempts for instances: the provider's associators, then its associator names,
  // then the plain enumeration. A request for names starts at the second. Only the UNSUPPORTED
  // status moves on to the next; another error ends the call.
  if (!names) {
    collector got;
    int status = a->send(ctx, OPERATION_ENUM_ASSOCIATORS, source.get(), &result_class, &role,
                         &result_role, reinterpret_cast<void*>(&collector::proc), &got);
    if (status == ENUM_ASSOCIATORS_UNSUPPORTED && !got.untouched(a, OPERATION_ENUM_ASSOCIATORS))
      return make_status(MI_RC_ERR_FAILED);
    if (status != ENUM_ASSOCIATORS_UNSUPPORTED) {
      if (!got.well_formed(a, OPERATION_ENUM_ASSOCIATORS) && status == 0)
        status = ENUM_ASSOCIATORS_FAILED;
      if (status != 0) return make_status(rc_of(status));
      for (auto& inst : got.items)
        if (result->instance) result->instance(result, arena.instance(inst.get(), ns));
      return make_status(MI_RC_OK);
    }
  }
  // When instances were asked for, this step and the next still return object paths through
  // result->path.
  collector got;
  int status = a->send(ctx, OPERATION_ENUM_ASSOCIATOR_NAMES, source.get(), &result_class, &role,
                       &result_role, reinterpret_cast<void*>(&collector::proc), &got);
  if (status == ENUM_ASSOCIATOR_NAMES_UNSUPPORTED &&
      !got.untouched(a, OPERATION_ENUM_ASSOCIATOR_NAMES))
    return make_status(MI_RC_ERR_FAILED);
  if (status != ENUM_ASSOCIATOR_NAMES_UNSUPPORTED) {
    if (!got.well_formed(a, OPERATION_ENUM_ASSOCIATOR_NAMES) && status == 0)
      status = ENUM_ASSOCIATOR_NAMES_FAILED;
    if (status != 0) return make_status(rc_of(status));
    for (auto& inst : got.items)
      if (const mi_object_path* p = arena.path(inst.get(), ns); p && result->path)
        result->path(result, p);
    return make_status(MI_RC_OK);
  }
  // The provider does not traverse: derive it from the association's
  // enumeration. The server resolves the paths to instances.
  collector all;
  status = enumerate(a, ctx, ns, all);
  if (status != 0) return make_status(rc_of(status));
  std::vector<const Instance*> ends;
  // The ends point into instances owned by all, which therefore has to live until the last path is
  // passed on.
  far_ends(repo, all.items, source.get(), result_class, role, result_role, ends);
  for (const Instance* end : ends)
    if (const mi_object_path* p = arena.path(end, ns); p && result->path) result->path(result, p);
  return make_status(MI_RC_OK);
}

CMPIStatus associators(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                       const mi_object_path* ref, const char* assoc_class,
                       const char* result_class, const char* role, const char* result_role) {
  return associators_common(mi, ctx, result, ref, assoc_class, result_class, role, result_role,
                            false);
}

CMPIStatus associator_names(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                            const mi_object_path* ref, const char* assoc_class,
                            const char* result_class, const char* role,
                            const char* result_role) {
  return associators_common(mi, ctx, result, ref, assoc_class, result_class, role, result_role,
                            true);
}

CMPIStatus references_common(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                             const mi_object_path* ref, const char* result_class,
                             const char* role_text, bool names) {
  CMPI_Adapter* a = adapter_of(mi);
  const Meta_Repository* repo = a->repo_;
  // As for associators, a result class that does not fit this registration's association gives an
  // empty, successful answer.
  if (result_class && *result_class && !class_matches(repo, result_class, a->meta_))
    return make_status(MI_RC_OK);
  conv_error err = conv_error::none;
  Ref<Instance> source(detail::from_path(repo, ref, err));
  if (!source) return make_status(rc_of(err));
  String role = text_or_empty(role_text);
  const char* ns = ref->name_space;
  Ref<Instance> model(create(a->meta_, false));
  collector got;
  int status = a->send(ctx, OPERATION_ENUM_REFERENCES, source.get(), model.get(), &role,
                       reinterpret_cast<void*>(&collector::proc), &got);
  // Both branches only collect pointers here; the instances belong to got or all. These two are
  // declared outside the branches so that the pointers remain valid in the loop at the end.
  std::vector<const Instance*> keep;
  collector all;
  if (status == ENUM_REFERENCES_UNSUPPORTED) {
    if (!got.untouched(a, OPERATION_ENUM_REFERENCES)) return make_status(MI_RC_ERR_FAILED);
    status = enumerate(a, ctx, ns, all);
    if (status != 0) return make_status(rc_of(status));
    // The plain enumeration knows nothing of the source or role, so the filter is applied here.
    // When the provider serves the operation, its selection is taken as it is.
    for (const auto& assoc : all.items)
      if (names_source(assoc.get(), source.get(), role, nullptr)) keep.push_back(assoc.get());
  } else {
    if (!got.well_formed(a, OPERATION_ENUM_REFERENCES) && status == 0)
      status = ENUM_REFERENCES_FAILED;
    if (status != 0) return make_status(rc_of(status));
    for (const auto& assoc : got.items) keep.push_back(assoc.get());
  }
  mi_arena arena;
  for (const Instance* assoc : keep) {
    if (names) {
      if (const mi_object_path* p = arena.path(assoc, ns); p && result->path)
        result->path(result, p);
    } else if (result->instance) {
      result->instance(result, arena.instance(assoc, ns));
    }
  }
  return make_status(MI_RC_OK);
}

CMPIStatus references(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                      const mi_object_path* ref, const char* result_class, const char* role) {
  return references_common(mi, ctx, result, ref, result_class, role, false);
}

CMPIStatus reference_names(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                           const mi_object_path* ref, const char* result_class,
                           const char* role) {
  return references_common(mi, ctx, result, ref, result_class, role, true);
}

// ---- indications ----

bool deliver_indication(Instance* ind, void* data) {
  auto* a = static_cast<CMPI_Adapter*>(data);
  if (!ind) return true;  // the handler was destroyed
  // Takes over the reference handed in by the provider, so the indication is released on return.
  // The namespace pointer below points into it and depends on it too.
  Ref<Instance> hold(ind);
  const char* ns = ind->name_space.c_str();
  mi_arena arena;
  // The context is that of the thread delivering now, not of the call that enabled indications,
  // which may have returned long before.
  const detail::kit_context& kc = detail::current_context();
  a->broker_->deliver_indication(a->broker_, kc.context, ns, arena.instance(ind, ns));
  return true;
}

CMPIStatus enable_indications(CMPIIndicationMI* mi, const CMPIContext* ctx) {
  CMPI_Adapter* a = adapter_of(mi);
  // Covers the test, the operation and the flag together, so two threads cannot both find
  // indications disabled. send takes the same mutex again, which works only because it is
  // recursive.
  std::lock_guard<std::recursive_mutex> hold(a->mutex_);
  if (a->indications_enabled_) return make_status(MI_RC_OK);
  int status = a->send(ctx, OPERATION_ENABLE_INDICATIONS,
                       reinterpret_cast<void*>(&deliver_indication), a);
  // A failed attempt leaves the flag false, so the next request is sent to the provider again.
  if (status == 0) a->indications_enabled_ = true;
  return make_status(rc_of(status));
}

CMPIStatus disable_indications(CMPIIndicationMI* mi, const CMPIContext* ctx) {
  CMPI_Adapter* a = adapter_of(mi);
  std::lock_guard<std::recursive_mutex> hold(a->mutex_);
  if (!a->indications_enabled_) return make_status(MI_RC_OK);
  int status = a->send(ctx, OPERATION_DISABLE_INDICATIONS);
  // Cleared whatever the provider answered: a second disable is then answered OK without an
  // operation, and a later enable is sent again.
  a->indications_enabled_ = false;
  return make_status(rc_of(status));
}

// The tables are filled by position, so the entries must keep the member order of the table types.
// They are static because the records in the static block keep pointing at them.
const CMPIInstanceMIFT instance_ft = {
    mi_cleanup<CMPIInstanceMI>, mi_get_class<CMPIInstanceMI>,
    mi_enumerate_class_names<CMPIInstanceMI>, enumerate_instance_names, enumerate_instances,
    get_instance, create_instance, modify_instance, delete_instance};
const CMPIMethodMIFT method_ft = {mi_cleanup<CMPIMethodMI>, mi_get_class<CMPIMethodMI>,
                                  mi_enumerate_class_names<CMPIMethodMI>, invoke_method};
const CMPIAssociationMIFT association_ft = {
    mi_cleanup<CMPIAssociationMI>, mi_get_class<CMPIAssociationMI>,
    mi_enumerate_class_names<CMPIAssociationMI>, associators, associator_names, references,
    reference_names};
const CMPIIndicationMIFT indication_ft = {
    mi_cleanup<CMPIIndicationMI>, mi_get_class<CMPIIndicationMI>,
    mi_enumerate_class_names<CMPIIndicationMI>, enable_indications, disable_indications};

}  // namespace

}  // namespace cimple

extern "C" int cimple_cmpi_adapter(int, void* static_data,
                                   const provider_registration* registration,
                                   const CMPIBroker* broker, const CMPIContext* context,
                                   const char*, int kind, void** result) {
  using namespace cimple;
  auto* block = static_cast<CMPI_Static_Data*>(static_data);
  // Checked before anything is locked or created, so an unknown letter neither starts a provider
  // nor adds a reference.
  if (kind != 'I' && kind != 'M' && kind != 'A' && kind != 'N') return -1;
  // Held through start, so factories called at the same time for one provider cannot create two
  // adapters; the later one waits and finds the first one's, fully started.
  std::lock_guard<std::mutex> hold(block->lock);
  detail::note_broker(broker);
  if (!block->adapter) {
    block->adapter = new CMPI_Adapter(registration, broker);
    block->references = 0;
    block->adapter->start(context);
  }
  // One reference for each successful call, even for a kind asked for before; each must be matched
  // by a cleanup through one of the records.
  ++block->references;
  switch (kind) {
    case 'I':
      // Each kind has a single record, rewritten with the same values on a repeated call, so
      // pointers handed out earlier stay valid.
      block->instance_mi = {block, &instance_ft};
      *result = &block->instance_mi;
      break;
    case 'M':
      block->method_mi = {block, &method_ft};
      *result = &block->method_mi;
      break;
    case 'A':
      block->association_mi = {block, &association_ft};
      *result = &block->association_mi;
      break;
    default:
      block->indication_mi = {block, &indication_ft};
      *result = &block->indication_mi;
      break;
  }
  return 0;
}

// Lets a provider fetch an instance through the server. It needs the calling thread's kit context
// and returns null without one, without a model, without a path for the model, or when the server
// delivers nothing. The caller takes over the returned instance.
cimple::Instance* cimom::get_instance(const char* name_space, const cimple::Instance* model) {
  using namespace cimple;
  const detail::kit_context& kc = detail::current_context();
  if (!kc.broker || !kc.broker->get_instance) {
    CIMKIT_LOG_DEBUG("instance not fetched: no kit context");
    return nullptr;
  }
  if (!model) return nullptr;
  detail::mi_arena arena;
  const mi_object_path* path = arena.path(model, name_space);
  if (!path) return nullptr;
  // Carries the callback's state. The empty braces zero it, so callbacks not set below are null
  // and got starts out empty.
  struct sink {
    mi_result r;
    const Meta_Repository* repo;
    Instance* got;
  } s{};
  s.repo = model->meta_class->meta_repository;
  s.r.data = &s;
  // The lambda captures nothing, since it must convert to a plain function pointer; it gets back
  // to the sink through the data member. Only the first converted instance is kept, because
  // overwriting got would lose its reference.
  s.r.instance = [](mi_result* self, const mi_instance* inst) {
    auto* me = static_cast<sink*>(self->data);
    if (me->got) return;
    conv_error err = conv_error::none;
    me->got = detail::from_instance(me->repo, inst, err);
  };
  kc.broker->get_instance(kc.broker, kc.context, path, &s.r);
  return s.got;
}
