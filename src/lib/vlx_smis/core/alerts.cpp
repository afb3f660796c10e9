// Alert indications from a module's error and warning bits: the twenty
// messages, the rules that pick them on each update pass, and their
// delivery to the CIM server through the handler it enabled.
#include "vlx_smis/core/alerts.h"

#include <map>
#include <mutex>

#include "vlx_mgmt_mzl/generated/enums.h"
#include "vlx_smis/core/vlx_provider.h"
#include "vlx_smis/model/quillon.h"

namespace cimple {

namespace {

// Turns a module's two masks into alert instances. alert() walks the rule table, and each rule
// that holds sends its one bit through send_bit, which finds the message in a map built from the
// rows below and passes it to send_alert. There a new VLX_AlertIndication is filled and given to
// the stored handler; with no handler stored, nothing is built. No record is kept of what was
// sent, so a bit that stays set raises its alert again on every call of alert(). Enabling and
// disabling swap the handler under mutex_, which the sending methods do not lock themselves.
struct message_row {
  const char* id;
  bool error;  // a bit of the error mask, else of the warning mask
  // Key of the row within its own table, so it must be unique there: a second row with the same
  // bit would replace the first. The two tables may share a value: 0x1 is "failed" as an error and
  // "temperature_warning" as a warning.
  std::uint64_t bit;
  // Last part of the IndicationIdentifier, so renaming it changes the identifier receivers see.
  const char* name;
  // Holds one "%s" for the device name; a second one would reach the receiver unreplaced.
  const char* format;
  const char* action;
  std::uint16_t probable_cause;
  std::uint16_t severity;
};

// Advice shared between rows: COOLING by the three temperature messages, the other three constants
// by two messages each. An edit here changes RecommendedActions for all of them.
constexpr const char* COOLING = "Check ambient temperature and fan operation, reduce write load";
constexpr const char* RELOAD =
    "Consider rebooting machine or reloading "
    "driver, or contact customer support";
constexpr const char* WRITABILITY = "Check VLX_NubrimPort for reduced writability reason";
constexpr const char* WEAROUT = "Consider replacing drive or formatting to lower capacity";

// Texts as receivers of these alerts know them, typing slips included.
constexpr message_row MESSAGES[] = {
    {"VLX_0001", true, 0x1, "failed", "Device %s has experienced an internal error",
     "Check device state, consider reloading driver", 1, 5},
    {"VLX_0002", false, 0x100, "minimal", "Device %s is currently running in a minimal state",
     "Check VLX_NubrimPort for Minimal Mode reason", 1, 4},
    {"VLX_0003", false, 0x4, "slot_suboptimal",
     "Device %s is installed in a PCI-e slot with suboptimal bandwidth",
     "Consider re-installing device in an optimal PCI-e slot", 4, 3},
    {"VLX_0004", true, 0x2, "slot_incompatible",
     "Device %s is installed in a PCI-e slot with incompatible bandwidth.",
     "Re-install device in a compatible PCI-e slot", 4, 4},
    {"VLX_0005", true, 0x4, "write_reduced", "Device %s has reduced its write performance",
     WRITABILITY, 1, 3},
    {"VLX_0006", true, 0x8, "read_only", "Device %s is not allowing write operations.", WRITABILITY,
     1, 3},
    {"VLX_0007", false, 0x1, "temperature_warning",
     "The temperature of device %s has exceeded the warning threshold.", COOLING, 51, 3},
    {"VLX_0008", true, 0x10, "temperature_critical",
     "The temperature of device %s as exceeded the critical threshold", COOLING, 51, 5},
    {"VLX_0009", true, 0x20, "temperature_shutdown",
     "The temperature of device %s has exceeded the shutdown threshold.  The "
     "device has "
     "stopped allowing I/O operations",
     COOLING, 51, 5},
    {"VLX_0010", true, 0x40, "voltage_core",
     "The internal core voltage of device %s is outside of safe limits.  The "
     "device has "
     "stopped allowing I/O operations",
     RELOAD, 36, 7},
    {"VLX_0011", true, 0x80, "voltage_aux",
     "The internal I/O supply voltage of device %s is outside of safe limits.  "
     "The device has "
     "stopped allowing I/O operations",
     RELOAD, 36, 7},
    {"VLX_0012", true, 0x100, "flashback", "Device %s has exhausted its Flashback protection.",
     "Replace the device after backing up data", 114, 5},
    {"VLX_0013", false, 0x8, "pcie_correctable",
     "Device %s has experienced correctable PCI-e errors", "Check PCI configuration", 1, 3},
    {"VLX_0014", true, 0x200, "pcie_uncorrectable",
     "Device %s has experienced uncorrectable PCI-e errors.", "Check PCI configuration", 1, 3},
    {"VLX_0015", false, 0x10, "powerloss", "Powerloss protection has been disabled on device %s",
     "Enable powerloss protection", 8, 3},
    {"VLX_0016", false, 0x2, "reserves_low", "Device %s is approaching the wearout threshold",
     WEAROUT, 52, 3},
    {"VLX_0017", false, 0x1000, "reserves_depleted",
     "Device %s has reached the wearout threshold.  Reduced-write or read-only "
     "mode will be "
     "triggered when the device is attached",
     WEAROUT, 52, 3},
    {"VLX_0018", false, 0x200, "overpower",
     "Device %s has exceeded the power budget of the PCI-e slot",
     "Install external power or move device to a higher-powered PCI-e slot", 36, 3},
    {"VLX_0019", false, 0x400, "lebmap", "Device %s is missing a LEB map and cannot be attached",
     "Refer to the Knowledgebase, User Guides, or Customer Support to correct "
     "the problem",
     1, 4},
    {"VLX_0020", false, 0x800, "upgrade",
     "Device %s is in the process of upgrading to a new major version of the "
     "driver",
     "Device must be formatted before it can be used", 1, 4},
};

// errors_all, errors_none, warnings_all, warnings_none, error table, bit.
constexpr alert_rule RULES[] = {
    {0x4, 0, 0, 0, true, 0x4, "Sending write-reduced alert indication"},
    {0x8, 0, 0, 0, true, 0x8, "Sending read-only alert indication"},
    {0x1, 0, 0, 0, true, 0x1, "Sending failed internal state alert indication"},
    {0x40, 0, 0, 0, true, 0x40, "Sending internal voltage alert indication"},
    {0x80, 0, 0, 0, true, 0x80, "Sending aux voltage alert indication"},
    {0x100, 0, 0, 0, true, 0x100, "Sending flashback degraded alert indication"},
    {0x2, 0, 0, 0, true, 0x2, "Sending incompatible slot bandwidth alert indication"},
    {0, 0, 0x1000, 0, false, 0x1000, "Sending wearout alert indication"},
    {0, 0, 0x2, 0x1000, false, 0x2, "Sending wearout warning alert indication"},
    {0, 0, 0x10, 0, false, 0x10, "Sending powerloss protection alert indication"},
    {0, 0, 0x200, 0, false, 0x200, "Sending power consumption alert indication"},
    {0, 0, 0x8, 0, false, 0x8, "Sending PCIe errors alert indication"},
    {0, 0, 0x100, 0, false, 0x100, "Sending minimal mode alert indication"},
    {0, 0, 0x800, 0, false, 0x800, "Sending upgrade in progress alert indication"},
    {0, 0, 0x400, 0, false, 0x400, "Sending missing leb map alert indication"},
    {0, 0, 0x4, 0, false, 0x4, "Sending suboptimal slot bandwidth alert indication"},
    {0x20, 0, 0, 0, true, 0x20, "Sending overtemperature alert indication"},
    {0x10, 0x20, 0, 0, true, 0x10, "Sending high temperature alert indication"},
    {0, 0x30, 0x1, 0, false, 0x1, "Sending temperature warning alert indication"},
    // An uncorrectable PCIe error is fatal to the device: it alerts too.
    {0x200, 0, 0, 0, true, 0x200, "Sending PCIe fatal errors alert indication"},
};

using message_table = std::map<std::uint64_t, std::shared_ptr<const vlx_indication>>;

// Built once, on first use, from MESSAGES; read-only after.
const message_table& table(bool error) {
  // Initialization of a function-local static runs once even when threads race to it, so later
  // lookups can read both maps without a lock.
  static const auto tables = [] {
    std::pair<message_table, message_table> t;
    for (const message_row& m : MESSAGES)
      (m.error ? t.first : t.second)[m.bit] = std::make_shared<const vlx_indication>(
          m.id, m.format, m.name, m.action, m.probable_cause, m.severity);
    return t;
  }();
  // Both results refer into the static pair, so they stay valid after the return.
  return error ? tables.first : tables.second;
}

std::shared_ptr<const vlx_indication> lookup(bool error, std::uint64_t bit) {
  const message_table& t = table(error);
  const auto it = t.find(bit);
  // A bit without a row gives null, not an empty message: 0x20 is found among the errors, but
  // lookup(false, 0x20) returns null.
  return it == t.end() ? nullptr : it->second;
}

// One bit of the error (Enum nbm_errors) or warning mask: its message with
// the bit's description, or a debug line when it has none; an invalid bit
// does nothing.
template <class Enum, class Value>
void send_bit(vlx_provider& provider, std::uint64_t bit, bool error, const char* kind,
              const Quillon& quillon) {
  // Tested first, so that neither get_description nor to_string is asked about a value outside the
  // enum.
  if (!Enum::is_valid(static_cast<Value>(bit))) return;
  if (const auto indication = lookup(error, bit))
    provider.send_alert(*indication, Enum::get_description(bit), quillon);
  else
    VLX_LOG_DEBUG(vlx_provider::logger(),
                  "Alert indication not implemented for " << kind << ": " << Enum::to_string(bit));
}

}  // namespace

// Takes four strings in a row, so swapped arguments still compile. The order here is id, format,
// name, action, while message_row lists name before format.
vlx_indication::vlx_indication(std::string message_id, std::string message_format, std::string name,
                               std::string recommended_action, std::uint16_t probable_cause,
                               std::uint16_t perceived_severity)
    : message_id_(std::move(message_id)),
      message_format_(std::move(message_format)),
      name_(std::move(name)),
      recommended_action_(std::move(recommended_action)),
      probable_cause_(probable_cause),
      perceived_severity_(perceived_severity) {}

std::shared_ptr<const std::string> vlx_indication::get_message(
    const std::string& device_name) const {
  std::string text = message_format_;
  // Plain search and replace, not printf formatting. In "Device %s has exhausted its Flashback
  // protection." the marker is found at 7, and its two characters give way to the name. A format
  // without the marker is returned unchanged.
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, device_name);
  return std::make_shared<const std::string>(std::move(text));
}

// Expects a single bit, not a mask: 0x3 finds nothing, although 0x1 and 0x2 both have error
// messages.
std::shared_ptr<const vlx_indication> get_error_indication(std::uint64_t bit) {
  return lookup(true, bit);
}

std::shared_ptr<const vlx_indication> get_warning_indication(std::uint64_t bit) {
  return lookup(false, bit);
}

// A view of the static table, owning nothing. The count follows the array, so a new rule needs no
// other change here.
alert_rule_table alert_rules() { return {RULES, sizeof RULES / sizeof RULES[0]}; }

void vlx_provider::alert(const Quillon& quillon) {
  // Both masks are read once, so every rule of the pass judges the same pair.
  const std::uint64_t errors = quillon.current_errors_;
  const std::uint64_t warnings = quillon.current_warnings_;
  for (const alert_rule& rule : alert_rules()) {
    // Rules are independent, and one pass may send several alerts; only the "none" masks hold a
    // lesser alert back. Errors 0x30 with warnings 0x1 send just the 0x20 shutdown alert: the 0x10
    // rule is stopped by 0x20, and the warning rule by 0x30. Likewise warnings 0x1002 send the
    // depleted message and not the low-reserves one.
    if (!rule.holds(errors, warnings)) continue;
    VLX_LOG_DEBUG(logger(), rule.debug_line);
    // The bit alone does not name a message, since both masks use the same values; the flag picks
    // the table.
    if (rule.error)
      send_error_alert(rule.bit, quillon);
    else
      send_warning_alert(rule.bit, quillon);
  }
}

void vlx_provider::send_error_alert(std::uint64_t bit, const Quillon& quillon) {
  // The enum, its value type and the flag must agree. Mixed up, a bit would be checked and
  // described as one kind but sent with the other kind's message.
  send_bit<vlx::nbm_errors, nbm_errors_t>(*this, bit, true, "error", quillon);
}

void vlx_provider::send_warning_alert(std::uint64_t bit, const Quillon& quillon) {
  send_bit<vlx::nbm_warnings, nbm_warnings_t>(*this, bit, false, "warning", quillon);
}

void vlx_provider::send_alert(const vlx_indication& indication, const char* description,
                              const Quillon& quillon) {
  // The handler is read here without locking mutex_, while enable and disable replace it under
  // that lock. A caller that can run beside them has to hold the mutex across the whole pass.
  if (!indication_handler_) return;
  // The Ref owns the new instance until steal(), so an exception while the properties are filled
  // does not leak it.
  Ref<VLX_AlertIndication> alert(create<VLX_AlertIndication>(true));
  VLX_AlertIndication& a = *alert;
  const std::string device = quillon.device_name();
  a.SystemCreationClassName.set(String("VLX_ComputerSystem"));
  a.SystemName.set(String(host_name_));
  a.ProviderName.set(String("vlxsmis"));
  a.OwningEntity.set(String("Vortelix"));
  a.AlertType.set(5);
  // Stays empty when the module has no port instance or no path comes back for it; the alert is
  // still sent, with the device name in place of the path.
  const std::optional<std::string> path =
      quillon.port_ ? instance_to_model_path(quillon.port_.get()) : std::nullopt;
  if (path) {
    // The element and its format code have to change together, because the code tells the receiver
    // how to read the string: 2 goes with this namespace-qualified object path.
    a.AlertingManagedElement.set(String(base_namespace_ + ":" + *path));
    a.AlertingElementFormat.set(2);
  } else {
    // Format 1 goes with a bare name, and needs the text in OtherAlertingElementFormat to say what
    // kind of name it is.
    a.AlertingManagedElement.set(String(device));
    a.AlertingElementFormat.set(1);
    a.OtherAlertingElementFormat.set(String("System device name"));
  }
  a.IndicationTime.set(Datetime::now());
  // A zero interval, not a timestamp; the clock time is carried by IndicationTime alone.
  a.EventTime.set(Datetime::make_interval(0));
  // A null description is sent as an empty string.
  a.Description.set(String(description ? description : ""));
  a.MessageID.set(String(indication.message_id()));
  a.Message.set(String(*indication.get_message(device)));
  // The same name that get_message put into the text, so a receiver can pair MessageID with its
  // argument without parsing Message.
  a.MessageArguments.set(Array<String>{String(device)});
  // The device name keeps two modules' alerts of one kind apart.
  a.IndicationIdentifier.set(
      String(vendor_name_ + ":" + host_name_ + ":" + device + ":" + indication.name()));
  a.PerceivedSeverity.set(indication.perceived_severity());
  a.ProbableCause.set(indication.probable_cause());
  a.RecommendedActions.set(Array<String>{String(indication.recommended_action())});
  // steal() gives up the Ref's ownership and passes the instance to the handler; neither alert nor
  // a may be used after this.
  indication_handler_->handle(alert.steal());
}

Enable_Indications_Status vlx_provider::enable_indications(
    Indication_Handler<VLX_AlertIndication>* handler) {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  VLX_LOG_DEBUG(logger(), "Enable indications");
  indications_enabled_ = true;
  // Takes the handler over and lets go of the one held before, so a second enable without a
  // disable between them simply switches to the new one.
  indication_handler_.reset(handler);
  return ENABLE_INDICATIONS_OK;
}

Disable_Indications_Status vlx_provider::disable_indications() {
  std::lock_guard<std::timed_mutex> hold(mutex_);
  VLX_LOG_DEBUG(logger(), "Disable indications");
  indications_enabled_ = false;
  // From here on send_alert returns at its first test, though alert() still evaluates the rules
  // and writes their debug lines.
  indication_handler_.reset();
  return DISABLE_INDICATIONS_OK;
}

}  // namespace cimple
