// The test CIM server's interop namespace: a script of filter, destination
// and subscription creates and deletes (queries and URLs from the input),
// indications raised between them, and a state file read back. Whatever
// the input, the store answers each operation with a status, enables the
// alert class exactly while an enabled subscription selects it, delivers
// only what a filter selects, and reads back what it wrote.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cimserver/interop.h"
#include "cimserver/query.h"
#include "fuzz_support.h"

namespace {

using namespace cimserver;

// The one indication class the hooks know. The description, the lineage, the class list and each
// raised instance all take the name from here, so a change reaches them together.
const char* const alert_class = "VLX_AlertIndication";

// Built once into a static, because the describe hook returns a pointer to it.
class_info alert_description() {
  class_info c;
  c.name = alert_class;
  c.super_class = "CIM_AlertIndication";
  c.kind = MI_KIND_INDICATION;
  for (const char* p : {"MessageID", "Message"}) c.features.push_back({p, MI_FLAG_PROPERTY, MI_STRING, false, "", {}});
  c.features.push_back({"PerceivedSeverity", MI_FLAG_PROPERTY, MI_UINT16, false, "", {}});
  return c;
}

// Splits at tabs and keeps empty fields, so the result has at least one entry and positions stay
// fixed: "S", "a", "", "1" joined by tabs gives four fields. The views point into the input and
// copy nothing.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t tab = line.find('\t');
    out.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return out;
    line.remove_prefix(tab + 1);
  }
}

// Subscription references and delete paths both come from here, so the same name in two script
// lines gives equal keys.
object_path keyed(const char* cls, std::string_view name) {
  return {"root/interop", cls,
          {{"SystemCreationClassName", value::string("CIM_ComputerSystem")},
           {"SystemName", value::string("host")}, {"CreationClassName", value::string(cls)},
           {"Name", value::string(std::string(name))}}};
}

}  // namespace

// Each input gets its own store and counters; only the class description outlives the call. The
// hooks capture locals by reference, so those locals are declared ahead of the stores and outlive
// them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const class_info description = alert_description();
  int enabled = 0;
  std::size_t delivered = 0;
  instance last_delivered;
  interop_store::options opts;
  opts.provider_namespace = "vlx/cimv2";
  opts.system_name = "host";
  interop_hooks hooks;
  // Lists the class itself first, then its ancestors, in lower case. Another class has only itself
  // as lineage.
  hooks.lineage = [](const std::string& cls) {
    if (equal_ignore_case(cls, alert_class))
      return std::vector<std::string>{"vlx_alertindication", "cim_alertindication",
                                      "cim_processindication", "cim_indication"};
    return std::vector<std::string>{cls};
  };
  hooks.indication_classes = [] { return std::vector<std::string>{alert_class}; };
  // Counts transitions, not subscriptions: a second enable without a disable between would make 2,
  // and a disable while off would make -1. Both fail the check.
  hooks.set_indications = [&](const std::string&, bool on) {
    enabled += on ? 1 : -1;
    VLX_FUZZ_CHECK(enabled == 0 || enabled == 1);
    return cim_error::ok;
  };
  hooks.source_namespace = [](const std::string& ns) { return equal_ignore_case(ns, "vlx/cimv2"); };
  hooks.describe = [](const std::string& cls) -> const class_info* {
    return equal_ignore_case(cls, alert_class) ? &description : nullptr;
  };
  hooks.deliver = [&](const delivery& d) {
    ++delivered;
    last_delivered = d.indication;
    VLX_FUZZ_CHECK(!d.url.empty() && !d.subscription.empty() && !d.destination.empty());
  };
  interop_store store(opts, hooks);

  // A state file first, when the input begins with one.
  const std::string header = "vlx-cimserver interop state 1\n";
  // The state ends at the first blank line. The load gets the text with the first of the two
  // newlines, and the script starts after the second. Without a blank line nothing is loaded and
  // the header is read as a script line, which matches no operation.
  const std::size_t end_of_state = in.find("\n\n");
  if (in.substr(0, header.size()) == header && end_of_state != std::string_view::npos) {
    std::string message;
    // A refused state must say why, and the script still runs on the store afterwards.
    if (!store.load_text(in.substr(0, end_of_state + 1), "input", message))
      VLX_FUZZ_CHECK(!message.empty());
    in.remove_prefix(end_of_state + 2);
  }

  std::size_t steps = 0;
  // At most 64 lines run, which bounds the work per input. Blank lines count too, since the step
  // is taken before they are skipped.
  while (!in.empty() && steps++ < 64) {
    const std::size_t nl = in.find('\n');
    const std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    const auto f = fields(line);
    // Skips blank lines and lines that start with a tab. Only the first character of the first
    // field picks the operation.
    if (f.empty() || f[0].empty()) continue;
    std::string message;
    object_path created;
    const char op = f[0][0];
    if (op == 'Q' && f.size() >= 3) {
      // A query on its own, then matched against an indication.
      const query_outcome q = parse_query(f[1], f[2]);
      // Exactly one of the two must be there: a parsed query or an error text.
      VLX_FUZZ_CHECK(q.parsed.has_value() != !q.error.empty());
      if (q.parsed) {
        VLX_FUZZ_CHECK(!q.parsed->from_class.empty());
        // With no nodes, this holds only for a negative root.
        VLX_FUZZ_CHECK(q.parsed->root < static_cast<int>(q.parsed->nodes.size()));
        // The severity is the field count, so extra tabs vary it: three fields give 3. The match
        // result is not checked, as either answer is valid.
        instance i{alert_class, "vlx/cimv2", {{"PerceivedSeverity", value::unsigned_of(MI_UINT16, f.size())}}};
        (void)query_matches(*q.parsed, i);
      }
    } else if (op == 'F' && f.size() >= 4) {
      instance i{interop_store::filter_class, "root/interop",
                 {{"Name", value::string(std::string(f[1]))},
                  {"QueryLanguage", value::string(std::string(f[2]))},
                  {"Query", value::string(std::string(f[3]))}}};
      // Four fields leave the property out; a trailing tab adds it as an empty string, a different
      // case.
      if (f.size() >= 5) i.properties.emplace_back("SourceNamespace", value::string(std::string(f[4])));
      const cim_error e = store.create(i, created, message);
      VLX_FUZZ_CHECK((e == cim_error::ok) == message.empty());
    } else if (op == 'D' && f.size() >= 3) {
      // The digits 0 to 3 map to themselves, as '3' is 51 and 51 % 4 is 3. A missing or empty
      // field gives 2.
      instance i{interop_store::destination_class, "root/interop",
                 {{"Name", value::string(std::string(f[1]))},
                  {"Destination", value::string(std::string(f[2]))},
                  {"PersistenceType",
                   value::unsigned_of(MI_UINT16, f.size() >= 4 && !f[3].empty() ? std::uint8_t(f[3][0]) % 4 : 2)}}};
      const cim_error e = store.create(i, created, message);
      VLX_FUZZ_CHECK((e == cim_error::ok) == message.empty());
    } else if (op == 'S' && f.size() >= 3) {
      // The state is the character modulo 5, so '4' (52) gives 2, the enabled state, while '2'
      // (50) gives 0. The names may refer to a filter or destination that was never created.
      instance i{interop_store::subscription_class, "root/interop",
                 {{"Filter", value::reference(keyed(interop_store::filter_class, f[1]))},
                  {"Handler", value::reference(keyed(interop_store::destination_class, f[2]))},
                  {"SubscriptionState",
                   value::unsigned_of(MI_UINT16, f.size() >= 4 && !f[3].empty() ? std::uint8_t(f[3][0]) % 5 : 2)}}};
      const cim_error e = store.create(i, created, message);
      VLX_FUZZ_CHECK((e == cim_error::ok) == message.empty());
    } else if (op == 'X' && f.size() >= 3) {
      // Any second field other than F or D deletes a subscription. With three fields one name
      // serves as both filter and destination.
      const char* cls = f[1] == "F"   ? interop_store::filter_class
                        : f[1] == "D" ? interop_store::destination_class
                                      : nullptr;
      object_path p = cls ? keyed(cls, f[2])
                          : object_path{"root/interop", interop_store::subscription_class,
                                        {{"Filter", value::reference(keyed(interop_store::filter_class, f[2]))},
                                         {"Handler", value::reference(keyed(interop_store::destination_class,
                                                                            f.size() >= 4 ? f[3] : f[2]))}}};
      (void)store.remove(p, message);
    } else if (op == 'I') {
      // An indication of the severity the line's length gives.
      const std::size_t before = delivered;
      // The length is taken modulo 8: a bare "I" gives 1, and an eight-character line gives 0.
      instance i{alert_class, "", {{"PerceivedSeverity", value::unsigned_of(MI_UINT16, line.size() % 8)},
                                   {"MessageID", value::string(std::string(line.substr(1)))}}};
      store.indication("", i);
      if (delivered == before) continue;
      // Compares the last delivery only, when several subscriptions select the indication. The
      // deliver hook must have run inside the call above for the count to move.
      VLX_FUZZ_CHECK(last_delivered == i);
    }
    if (op == 'F' || op == 'D' || op == 'S') {
      // The path is fresh for each line, so an empty class name means no object was made: the
      // create was refused or the line had too few fields.
      if (created.class_name.empty()) continue;
      instance back;
      VLX_FUZZ_CHECK(store.get(created, back) == cim_error::ok);
    }
  }
  // Delivery only while enabled; the enable follows the subscriptions.
  std::vector<instance> subs;
  VLX_FUZZ_CHECK(store.enumerate(interop_store::subscription_class, true, &subs, nullptr) == cim_error::ok);
  bool any_enabled = false;
  for (const auto& s : subs) {
    const value* st = s.get("SubscriptionState");
    // A missing or null state counts as enabled, like 2.
    any_enabled = any_enabled || !st || st->null || st->u == 2;
  }
  VLX_FUZZ_CHECK(enabled == (any_enabled ? 1 : 0));
  // What it writes it reads back the same.
  const std::string text = store.state_text();
  // The second store turns the class on for itself.
  int enabled_again = 0;
  // The copied hook would still count into the first store's counter, and a second enable there
  // would make 2 and fail its check, hence the replacement.
  interop_hooks again_hooks = hooks;
  again_hooks.set_indications = [&](const std::string&, bool on) {
    enabled_again += on ? 1 : -1;
    VLX_FUZZ_CHECK(enabled_again == 0 || enabled_again == 1);
    return cim_error::ok;
  };
  interop_store again(opts, again_hooks);
  std::string message;
  // Unlike a state from the input, the store's own text must load.
  VLX_FUZZ_CHECK(again.load_text(text, "written", message));
  VLX_FUZZ_CHECK(again.state_text() == text);
  // The counters and hooks are still alive here, so an enable or disable made during shutdown is
  // still range-checked.
  store.shut_down();
  again.shut_down();
  return 0;
}
