// The kit's status values, which the adapter turns into CIM status codes.
#pragma once

namespace cimple {

// The nonzero values differ across all these enums because rc_of in the adapter receives a plain
// int and switches on it without knowing the operation. A new value must therefore not repeat one
// from another enum.
enum Get_Instance_Status { GET_INSTANCE_OK = 0, GET_INSTANCE_NOT_FOUND = 60, GET_INSTANCE_UNSUPPORTED = 61 };
enum Enum_Instances_Status { ENUM_INSTANCES_OK = 0, ENUM_INSTANCES_FAILED = 70 };
enum Create_Instance_Status {
  CREATE_INSTANCE_OK = 0,
  CREATE_INSTANCE_DUPLICATE = 80,
  CREATE_INSTANCE_UNSUPPORTED = 81
};
enum Delete_Instance_Status {
  DELETE_INSTANCE_OK = 0,
  DELETE_INSTANCE_NOT_FOUND = 90,
  DELETE_INSTANCE_UNSUPPORTED = 91
};
enum Modify_Instance_Status {
  MODIFY_INSTANCE_OK = 0,
  MODIFY_INSTANCE_NOT_FOUND = 100,
  MODIFY_INSTANCE_UNSUPPORTED = 101
};
// The UNSUPPORTED value makes the adapter derive the answer itself, so a provider that returns it
// must not have delivered an instance or closed the enumeration.
enum Enum_Associator_Names_Status {
  ENUM_ASSOCIATOR_NAMES_OK = 0,
  ENUM_ASSOCIATOR_NAMES_FAILED = 110,
  ENUM_ASSOCIATOR_NAMES_UNSUPPORTED = 111
};
enum Enum_References_Status {
  ENUM_REFERENCES_OK = 0,
  ENUM_REFERENCES_FAILED = 120,
  ENUM_REFERENCES_UNSUPPORTED = 121
};
enum Enum_Associators_Status {
  ENUM_ASSOCIATORS_OK = 0,
  ENUM_ASSOCIATORS_FAILED = 170,
  ENUM_ASSOCIATORS_UNSUPPORTED = 171
};
// The adapter treats only these three failures and PROVIDER_PROC_UNSERVED as errors; any other
// value, say 5, counts as a successful call.
enum Invoke_Method_Status {
  INVOKE_METHOD_OK = 0,
  INVOKE_METHOD_FAILED = 130,
  INVOKE_METHOD_UNSUPPORTED = 131,
  INVOKE_METHOD_ACCESS_DENIED = 132
};
enum Load_Status { LOAD_OK = 0 };
enum Unload_Status { UNLOAD_OK = 0 };
enum Enable_Indications_Status { ENABLE_INDICATIONS_OK = 0, ENABLE_INDICATIONS_FAILED = 140 };
enum Disable_Indications_Status { DISABLE_INDICATIONS_OK = 0, DISABLE_INDICATIONS_FAILED = 150 };

// What a dispatch procedure answers to an operation it does not serve.
inline constexpr int PROVIDER_PROC_UNSERVED = -1;

}  // namespace cimple
