/*
 * Everything that passes between a CIM server and a provider library: the
 * server's services (the broker), the request context, the four
 * management-interface records a provider's factories hand out, and the
 * neutral records of object paths, instances, values and classes in which
 * requests and answers travel. Plain C, so that the server and the library
 * share no C++ object and each may be built with its own copy of the kit.
 *
 * Every record handed across is borrowed: it is valid for the duration of
 * the call that passes it, and the receiver copies what it keeps.
 */
#ifndef CIMKIT_MI_H
#define CIMKIT_MI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of the records (the CIM operation status numbering). */
enum mi_rc {
  MI_RC_OK = 0,
  MI_RC_ERR_FAILED = 1,
  MI_RC_ERR_ACCESS_DENIED = 2,
  MI_RC_ERR_INVALID_NAMESPACE = 3,
  MI_RC_ERR_INVALID_PARAMETER = 4,
  MI_RC_ERR_INVALID_CLASS = 5,
  MI_RC_ERR_NOT_FOUND = 6,
  MI_RC_ERR_NOT_SUPPORTED = 7,
  MI_RC_ERR_METHOD_NOT_AVAILABLE = 16,
  MI_RC_ERR_METHOD_NOT_FOUND = 17,
  /* Answer of a cleanup that keeps the provider: it must not be unloaded now. */
  MI_RC_DO_NOT_UNLOAD = 50
};

typedef struct CMPIStatus {
  int32_t rc; /* enum mi_rc */
  const char* msg;
} CMPIStatus;

/* Value types; a reference holds an object path, an instance value an
 * embedded instance. */
enum mi_type {
  MI_BOOLEAN = 1,
  MI_UINT8,
  MI_SINT8,
  MI_UINT16,
  MI_SINT16,
  MI_UINT32,
  MI_SINT32,
  MI_UINT64,
  MI_SINT64,
  MI_REAL32,
  MI_REAL64,
  MI_CHAR16,
  MI_STRING,
  MI_DATETIME,
  MI_REFERENCE,
  MI_INSTANCE
};

typedef struct mi_value mi_value;
typedef struct mi_object_path mi_object_path;
typedef struct mi_instance mi_instance;

/* One value. A scalar lives in `scalar` (booleans in b, unsigned integers
 * and char16 in u, signed integers in s, reals in r), in `text` (string;
 * datetime as its CIM text), `ref` or `inst`. An array holds `count`
 * scalar elements of `type` in `elems`. A null value has is_null set and
 * nothing else is read. */
struct mi_value {
  int32_t type; /* enum mi_type */
  int32_t is_array;
  int32_t is_null;
  union {
    int32_t b;
    uint64_t u;
    int64_t s;
    double r;
  } scalar;
  const char* text;
  const mi_object_path* ref;
  const mi_instance* inst;
  size_t count;
  const mi_value* elems;
};

/* A named value: a key binding, a property or a method argument. */
typedef struct mi_named_value {
  const char* name;
  mi_value value;
} mi_named_value;

struct mi_object_path {
  const char* name_space;
  const char* class_name;
  size_t num_keys;
  const mi_named_value* keys;
};

/* Properties in the order of the class description. */
struct mi_instance {
  const char* class_name;
  const char* name_space;
  size_t num_properties;
  const mi_named_value* properties;
};

/* Feature flags of a class description. */
enum mi_flag {
  MI_FLAG_PROPERTY = 0x1,
  MI_FLAG_REFERENCE = 0x2,
  MI_FLAG_METHOD = 0x4,
  MI_FLAG_KEY = 0x8,
  MI_FLAG_REQUIRED = 0x10,
  MI_FLAG_WRITE = 0x20,
  MI_FLAG_IN = 0x40,
  MI_FLAG_OUT = 0x80,
  MI_FLAG_EMBEDDED_INSTANCE = 0x100,
  MI_FLAG_AGGREGATE = 0x200,
  MI_FLAG_LOCAL = 0x400 /* declared by this class itself */
};

enum mi_class_kind {
  MI_KIND_CLASS = 0,
  MI_KIND_ASSOCIATION = 1,
  MI_KIND_AGGREGATION = 2,
  MI_KIND_INDICATION = 3
};

/* A method parameter: a property (type, array) or a reference or embedded
 * instance (ref_class), with MI_FLAG_IN and MI_FLAG_OUT. */
typedef struct mi_parameter {
  const char* name;
  uint32_t flags;
  int32_t type;
  int32_t is_array;
  const char* ref_class;
} mi_parameter;

/* A property, reference or method of a class. A method's type is its
 * return type. */
typedef struct mi_feature {
  const char* name;
  uint32_t flags;
  int32_t type;
  int32_t is_array;
  const char* ref_class;
  size_t num_parameters;
  const mi_parameter* parameters;
} mi_feature;

typedef struct mi_class {
  const char* name;
  const char* super_class; /* null for a root class */
  int32_t kind;            /* enum mi_class_kind */
  size_t num_keys;
  size_t num_features;
  const mi_feature* features;
} mi_class;

/* Where a provider delivers its answers while an operation runs: instances,
 * object paths, OUT arguments (name) and the method's return value (name
 * null), classes and class names. Every callback may be null when the
 * operation never delivers that kind. */
typedef struct mi_result mi_result;
struct mi_result {
  void* data;
  void (*instance)(mi_result* self, const mi_instance* inst);
  void (*path)(mi_result* self, const mi_object_path* path);
  void (*value)(mi_result* self, const char* name, const mi_value* value);
  void (*klass)(mi_result* self, const mi_class* cls);
  void (*class_name)(mi_result* self, const char* name);
};

/* The request context the server passes to every call. */
typedef struct CMPIContext {
  void* data;
} CMPIContext;

/* The server's services. A thread made through create_thread is known to
 * the server until it is joined; sleep_us sleeps the calling thread (a
 * server may scale or interrupt the sleep), wake_thread ends a sleep of
 * that thread at once (or the next one it starts), now gives the wall clock
 * in microseconds since the epoch with the local offset in minutes.
 * get_instance delivers at most one instance to its result. */
typedef struct CMPIBroker CMPIBroker;
struct CMPIBroker {
  void* data;
  int32_t (*deliver_indication)(const CMPIBroker* self, const CMPIContext* ctx,
                                const char* name_space, const mi_instance* indication);
  int32_t (*get_instance)(const CMPIBroker* self, const CMPIContext* ctx,
                          const mi_object_path* path, mi_result* result);
  int32_t (*create_thread)(const CMPIBroker* self, void* (*start)(void*), void* arg,
                           uint64_t* thread);
  int32_t (*join_thread)(const CMPIBroker* self, uint64_t thread, void** thread_result);
  void (*sleep_us)(const CMPIBroker* self, uint64_t usec);
  void (*wake_thread)(const CMPIBroker* self, uint64_t thread);
  void (*now)(const CMPIBroker* self, int64_t* usec_since_epoch, int32_t* offset_minutes);
};

/* The four management-interface records. Each table starts with cleanup
 * (the server is done with this record; MI_RC_DO_NOT_UNLOAD keeps it) and
 * the class look-ups in the provider's repository. */
typedef struct CMPIInstanceMI CMPIInstanceMI;
typedef struct CMPIMethodMI CMPIMethodMI;
typedef struct CMPIAssociationMI CMPIAssociationMI;
typedef struct CMPIIndicationMI CMPIIndicationMI;

#define MI_COMMON_FT(MI)                                                                   \
  CMPIStatus (*cleanup)(MI * mi, const CMPIContext* ctx, int32_t terminating);             \
  CMPIStatus (*get_class)(MI * mi, const CMPIContext* ctx, mi_result* result,              \
                          const char* class_name);                                        \
  CMPIStatus (*enumerate_class_names)(MI * mi, const CMPIContext* ctx, mi_result* result)

typedef struct CMPIInstanceMIFT {
  MI_COMMON_FT(CMPIInstanceMI);
  CMPIStatus (*enumerate_instance_names)(CMPIInstanceMI* mi, const CMPIContext* ctx,
                                         mi_result* result, const mi_object_path* ref);
  CMPIStatus (*enumerate_instances)(CMPIInstanceMI* mi, const CMPIContext* ctx,
                                    mi_result* result, const mi_object_path* ref);
  CMPIStatus (*get_instance)(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result* result,
                             const mi_object_path* ref);
  CMPIStatus (*create_instance)(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result* result,
                                const mi_object_path* ref, const mi_instance* inst);
  CMPIStatus (*modify_instance)(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result* result,
                                const mi_object_path* ref, const mi_instance* inst);
  CMPIStatus (*delete_instance)(CMPIInstanceMI* mi, const CMPIContext* ctx, mi_result* result,
                                const mi_object_path* ref);
} CMPIInstanceMIFT;

/* OUT and INOUT arguments come back through result->value with their
 * names, the return value with a null name. */
typedef struct CMPIMethodMIFT {
  MI_COMMON_FT(CMPIMethodMI);
  CMPIStatus (*invoke_method)(CMPIMethodMI* mi, const CMPIContext* ctx, mi_result* result,
                              const mi_object_path* ref, const char* method, size_t num_in,
                              const mi_named_value* in);
} CMPIMethodMIFT;

/* Null texts leave that filter out. Associators and references deliver
 * instances, or object paths when the provider could name them only;
 * the server resolves those. */
typedef struct CMPIAssociationMIFT {
  MI_COMMON_FT(CMPIAssociationMI);
  CMPIStatus (*associators)(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                            const mi_object_path* ref, const char* assoc_class,
                            const char* result_class, const char* role, const char* result_role);
  CMPIStatus (*associator_names)(CMPIAssociationMI* mi, const CMPIContext* ctx,
                                 mi_result* result, const mi_object_path* ref,
                                 const char* assoc_class, const char* result_class,
                                 const char* role, const char* result_role);
  CMPIStatus (*references)(CMPIAssociationMI* mi, const CMPIContext* ctx, mi_result* result,
                           const mi_object_path* ref, const char* result_class, const char* role);
  CMPIStatus (*reference_names)(CMPIAssociationMI* mi, const CMPIContext* ctx,
                                mi_result* result, const mi_object_path* ref,
                                const char* result_class, const char* role);
} CMPIAssociationMIFT;

typedef struct CMPIIndicationMIFT {
  MI_COMMON_FT(CMPIIndicationMI);
  CMPIStatus (*enable_indications)(CMPIIndicationMI* mi, const CMPIContext* ctx);
  CMPIStatus (*disable_indications)(CMPIIndicationMI* mi, const CMPIContext* ctx);
} CMPIIndicationMIFT;

#undef MI_COMMON_FT

struct CMPIInstanceMI {
  void* hdl;
  const CMPIInstanceMIFT* ft;
};
struct CMPIMethodMI {
  void* hdl;
  const CMPIMethodMIFT* ft;
};
struct CMPIAssociationMI {
  void* hdl;
  const CMPIAssociationMIFT* ft;
};
struct CMPIIndicationMI {
  void* hdl;
  const CMPIIndicationMIFT* ft;
};

/* The factories a provider library exports, one per provider and kind:
 * <Class>_Provider_Create_<Kind>MI and <Class>_Create_<Kind>MI. */
typedef CMPIInstanceMI* (*mi_instance_factory)(const CMPIBroker*, const CMPIContext*,
                                               CMPIStatus*);
typedef CMPIMethodMI* (*mi_method_factory)(const CMPIBroker*, const CMPIContext*, CMPIStatus*);
typedef CMPIAssociationMI* (*mi_association_factory)(const CMPIBroker*, const CMPIContext*,
                                                     CMPIStatus*);
typedef CMPIIndicationMI* (*mi_indication_factory)(const CMPIBroker*, const CMPIContext*,
                                                   CMPIStatus*);

/* A provider's registration: module and provider names, its dispatch
 * procedure and its class description (the kit's, opaque to a server),
 * chained to the registration built before it. A library hands out the
 * head of its list through `cimple_module`. */
struct provider_registration;
typedef int32_t (*Provider_Proc)(const struct provider_registration* registration,
                                 int32_t operation, void* arg1, void* arg2, void* arg3,
                                 void* arg4, void* arg5, void* arg6, void* arg7, void* arg8);
typedef struct provider_registration {
  const char* module_name;
  const char* provider_name;
  Provider_Proc proc;
  const void* meta_class;
  struct provider_registration* next;
} provider_registration;

typedef provider_registration* (*mi_module_entry)(void);

#ifdef __cplusplus
}
#endif

#endif /* CIMKIT_MI_H */
