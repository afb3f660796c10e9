// The test provider's classes, written by hand with the kit: a root class
// nobody serves, a widget (string and numeric keys, methods), a job (one
// key), the association between them and an alert indication.
#pragma once

#include "cimkit/cimple.h"

namespace cimple {

struct TOY_Base : Instance {
  Property<String> Caption;
  static const Meta_Class static_meta_class;
};

struct TOY_Job : Instance {
  Property<String> Caption;
  Property<String> InstanceID;
  Property<uint16> JobState;
  static const Meta_Class static_meta_class;
};

struct TOY_Widget : Instance {
  Property<String> Caption;
  Property<String> Name;
  Property<uint32> Slot;
  Property<boolean> Enabled;
  Property<uint16> Level;
  Property<Array<String>> Tags;
  Property<Datetime> Created;
  Property<Datetime> Lifetime;
  Property<real64> Ratio;
  TOY_Base* Detail;  // embedded instance
  static const Meta_Class static_meta_class;
};

struct TOY_WidgetJob : Instance {
  TOY_Widget* Widget;
  TOY_Job* Job;
  Property<String> Note;
  static const Meta_Class static_meta_class;
};

struct TOY_Alert : Instance {
  Property<String> AlertID;
  Property<String> Message;
  Property<uint16> Severity;
  static const Meta_Class static_meta_class;
};

// Parameter records of the widget's methods.
struct TOY_Widget_Configure_method : Instance {
  Property<uint16> Mode;
  Property<String> Label;
  TOY_Job* Job;
  Property<Array<uint8>> Data;
  Property<uint32> return_value;
  static const Meta_Class static_meta_class;
};

struct TOY_Widget_Peer_method : Instance {
  TOY_Widget* Other;
  Property<String> Found;
  Property<uint32> return_value;
  static const Meta_Class static_meta_class;
};

struct TOY_Widget_Run_method : Instance {
  Property<String> Action;
  Property<uint32> Seconds;
  Property<String> Text;
  Property<uint32> return_value;
  static const Meta_Class static_meta_class;
};

extern const Meta_Repository toy_repository;

}  // namespace cimple
