#include "toy_schema.h"

namespace cimple {

namespace {

#define TOY_PROPERTY(cls, member, type, array, flags, def)                              \
  const Meta_Property cls##_##member = {CIMPLE_FLAG_PROPERTY | (flags), #member, type, \
                                        array, CIMPLE_OFFSET(cls, member), def}
#define TOY_REFERENCE(cls, member, target, flags)                                      \
  const Meta_Reference cls##_##member = {CIMPLE_FLAG_REFERENCE | (flags), #member,   \
                                         &target::static_meta_class,                 \
                                         CIMPLE_OFFSET(cls, member)}
#define TOY_FEATURE(x) reinterpret_cast<const Meta_Feature*>(&x)

const boolean widget_enabled_default = true;
const uint16 widget_level_default = 5;
const Datetime widget_lifetime_default = Datetime::make_interval(500000000);

TOY_PROPERTY(TOY_Base, Caption, STRING, false, 0, nullptr);
const Meta_Feature* const base_features[] = {TOY_FEATURE(TOY_Base_Caption)};
const bool base_locals[] = {true};

TOY_PROPERTY(TOY_Job, Caption, STRING, false, 0, nullptr);
TOY_PROPERTY(TOY_Job, InstanceID, STRING, false, CIMPLE_FLAG_KEY, nullptr);
TOY_PROPERTY(TOY_Job, JobState, UINT16, false, 0, nullptr);
const Meta_Feature* const job_features[] = {
    TOY_FEATURE(TOY_Job_Caption), TOY_FEATURE(TOY_Job_InstanceID), TOY_FEATURE(TOY_Job_JobState)};
const bool job_locals[] = {false, true, true};

TOY_PROPERTY(TOY_Widget, Caption, STRING, false, 0, nullptr);
TOY_PROPERTY(TOY_Widget, Name, STRING, false, CIMPLE_FLAG_KEY, nullptr);
TOY_PROPERTY(TOY_Widget, Slot, UINT32, false, CIMPLE_FLAG_KEY, nullptr);
TOY_PROPERTY(TOY_Widget, Enabled, BOOLEAN, false, CIMPLE_FLAG_WRITE, &widget_enabled_default);
TOY_PROPERTY(TOY_Widget, Level, UINT16, false, 0, &widget_level_default);
TOY_PROPERTY(TOY_Widget, Tags, STRING, true, 0, nullptr);
TOY_PROPERTY(TOY_Widget, Created, DATETIME, false, 0, nullptr);
TOY_PROPERTY(TOY_Widget, Lifetime, DATETIME, false, 0, &widget_lifetime_default);
TOY_PROPERTY(TOY_Widget, Ratio, REAL64, false, 0, nullptr);
TOY_REFERENCE(TOY_Widget, Detail, TOY_Base, CIMPLE_FLAG_EMBEDDED_INSTANCE);

TOY_PROPERTY(TOY_Widget_Configure_method, Mode, UINT16, false, CIMPLE_FLAG_IN, nullptr);
TOY_PROPERTY(TOY_Widget_Configure_method, Label, STRING, false, CIMPLE_FLAG_OUT, nullptr);
TOY_REFERENCE(TOY_Widget_Configure_method, Job, TOY_Job, CIMPLE_FLAG_OUT);
TOY_PROPERTY(TOY_Widget_Configure_method, Data, UINT8, true, CIMPLE_FLAG_IN | CIMPLE_FLAG_OUT,
             nullptr);
TOY_PROPERTY(TOY_Widget_Configure_method, return_value, UINT32, false, CIMPLE_FLAG_OUT,
             nullptr);
const Meta_Feature* const configure_features[] = {
    TOY_FEATURE(TOY_Widget_Configure_method_Mode), TOY_FEATURE(TOY_Widget_Configure_method_Label),
    TOY_FEATURE(TOY_Widget_Configure_method_Job), TOY_FEATURE(TOY_Widget_Configure_method_Data),
    TOY_FEATURE(TOY_Widget_Configure_method_return_value)};

TOY_REFERENCE(TOY_Widget_Peer_method, Other, TOY_Widget, CIMPLE_FLAG_IN);
TOY_PROPERTY(TOY_Widget_Peer_method, Found, STRING, false, CIMPLE_FLAG_OUT, nullptr);
TOY_PROPERTY(TOY_Widget_Peer_method, return_value, UINT32, false, CIMPLE_FLAG_OUT, nullptr);
const Meta_Feature* const peer_features[] = {TOY_FEATURE(TOY_Widget_Peer_method_Other),
                                             TOY_FEATURE(TOY_Widget_Peer_method_Found),
                                             TOY_FEATURE(TOY_Widget_Peer_method_return_value)};

TOY_PROPERTY(TOY_Widget_Run_method, Action, STRING, false, CIMPLE_FLAG_IN, nullptr);
TOY_PROPERTY(TOY_Widget_Run_method, Seconds, UINT32, false, CIMPLE_FLAG_IN, nullptr);
TOY_PROPERTY(TOY_Widget_Run_method, Text, STRING, false, CIMPLE_FLAG_OUT, nullptr);
TOY_PROPERTY(TOY_Widget_Run_method, return_value, UINT32, false, CIMPLE_FLAG_OUT, nullptr);
const Meta_Feature* const run_features[] = {
    TOY_FEATURE(TOY_Widget_Run_method_Action), TOY_FEATURE(TOY_Widget_Run_method_Seconds),
    TOY_FEATURE(TOY_Widget_Run_method_Text), TOY_FEATURE(TOY_Widget_Run_method_return_value)};

const Meta_Method widget_configure = {CIMPLE_FLAG_METHOD, "Configure", UINT32,
                                      &TOY_Widget_Configure_method::static_meta_class};
const Meta_Method widget_peer = {CIMPLE_FLAG_METHOD, "Peer", UINT32,
                                 &TOY_Widget_Peer_method::static_meta_class};
const Meta_Method widget_run = {CIMPLE_FLAG_METHOD, "Run", UINT32,
                                &TOY_Widget_Run_method::static_meta_class};

const Meta_Feature* const widget_features[] = {
    TOY_FEATURE(TOY_Widget_Caption), TOY_FEATURE(TOY_Widget_Name),
    TOY_FEATURE(TOY_Widget_Slot),    TOY_FEATURE(TOY_Widget_Enabled),
    TOY_FEATURE(TOY_Widget_Level),   TOY_FEATURE(TOY_Widget_Tags),
    TOY_FEATURE(TOY_Widget_Created), TOY_FEATURE(TOY_Widget_Lifetime),
    TOY_FEATURE(TOY_Widget_Ratio),   TOY_FEATURE(TOY_Widget_Detail),
    TOY_FEATURE(widget_configure),   TOY_FEATURE(widget_peer),
    TOY_FEATURE(widget_run)};
const bool widget_locals[] = {false, true, true, true, true, true, true,
                              true,  true, true, true, true, true};

TOY_REFERENCE(TOY_WidgetJob, Widget, TOY_Widget, CIMPLE_FLAG_KEY);
TOY_REFERENCE(TOY_WidgetJob, Job, TOY_Job, CIMPLE_FLAG_KEY);
TOY_PROPERTY(TOY_WidgetJob, Note, STRING, false, 0, nullptr);
const Meta_Feature* const widget_job_features[] = {TOY_FEATURE(TOY_WidgetJob_Widget),
                                                   TOY_FEATURE(TOY_WidgetJob_Job),
                                                   TOY_FEATURE(TOY_WidgetJob_Note)};
const bool widget_job_locals[] = {true, true, true};

TOY_PROPERTY(TOY_Alert, AlertID, STRING, false, CIMPLE_FLAG_KEY, nullptr);
TOY_PROPERTY(TOY_Alert, Message, STRING, false, CIMPLE_FLAG_REQUIRED, nullptr);
TOY_PROPERTY(TOY_Alert, Severity, UINT16, false, 0, nullptr);
const Meta_Feature* const alert_features[] = {
    TOY_FEATURE(TOY_Alert_AlertID), TOY_FEATURE(TOY_Alert_Message), TOY_FEATURE(TOY_Alert_Severity)};
const bool alert_locals[] = {true, true, true};

#define TOY_COUNT(a) (sizeof(a) / sizeof((a)[0]))

const Meta_Class* const toy_classes[] = {
    &TOY_Base::static_meta_class, &TOY_Job::static_meta_class, &TOY_Widget::static_meta_class,
    &TOY_WidgetJob::static_meta_class, &TOY_Alert::static_meta_class};

}  // namespace

const Meta_Repository toy_repository = {toy_classes, TOY_COUNT(toy_classes)};

const Meta_Class TOY_Base::static_meta_class = {
    CIMPLE_FLAG_CLASS, "TOY_Base", base_features, TOY_COUNT(base_features), sizeof(TOY_Base),
    nullptr, 0, &toy_repository, base_locals};
const Meta_Class TOY_Job::static_meta_class = {
    CIMPLE_FLAG_CLASS, "TOY_Job", job_features, TOY_COUNT(job_features), sizeof(TOY_Job),
    &TOY_Base::static_meta_class, 1, &toy_repository, job_locals};
const Meta_Class TOY_Widget::static_meta_class = {
    CIMPLE_FLAG_CLASS, "TOY_Widget", widget_features, TOY_COUNT(widget_features),
    sizeof(TOY_Widget), &TOY_Base::static_meta_class, 2, &toy_repository, widget_locals};
const Meta_Class TOY_WidgetJob::static_meta_class = {
    CIMPLE_FLAG_ASSOCIATION, "TOY_WidgetJob", widget_job_features,
    TOY_COUNT(widget_job_features), sizeof(TOY_WidgetJob), nullptr, 2, &toy_repository,
    widget_job_locals};
const Meta_Class TOY_Alert::static_meta_class = {
    CIMPLE_FLAG_INDICATION, "TOY_Alert", alert_features, TOY_COUNT(alert_features),
    sizeof(TOY_Alert), nullptr, 1, &toy_repository, alert_locals};

const Meta_Class TOY_Widget_Configure_method::static_meta_class = {
    CIMPLE_FLAG_METHOD, "Configure", configure_features, TOY_COUNT(configure_features),
    sizeof(TOY_Widget_Configure_method), nullptr, 0, &toy_repository, nullptr};
const Meta_Class TOY_Widget_Peer_method::static_meta_class = {
    CIMPLE_FLAG_METHOD, "Peer", peer_features, TOY_COUNT(peer_features),
    sizeof(TOY_Widget_Peer_method), nullptr, 0, &toy_repository, nullptr};
const Meta_Class TOY_Widget_Run_method::static_meta_class = {
    CIMPLE_FLAG_METHOD, "Run", run_features, TOY_COUNT(run_features),
    sizeof(TOY_Widget_Run_method), nullptr, 0, &toy_repository, nullptr};

}  // namespace cimple
