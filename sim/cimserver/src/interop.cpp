/*
 * Stores CIM indication filters, listener destinations and the subscriptions that join them, and
 * matches incoming indications against them. A new instance goes from create through add to one of
 * the add_ methods, which check it and file it under its canonical key text; reconcile then turns
 * on the provider's indications for the classes that enabled subscriptions select. indication
 * picks the matching subscriptions and passes one delivery for each to a hook. save and load keep
 * the permanent part in a text file. change_mutex_ puts changes in sequence and guards enabled_,
 * while mutex_ guards the three maps; change_mutex_ is taken first, and hooks are called without
 * mutex_ held.
 */
#include "cimserver/interop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace cimserver {

namespace {

// Folds ASCII case in the default C locale. The cast to unsigned char is needed because tolower is
// undefined for negative char values other than EOF.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds one property description. A reference type sets MI_FLAG_REFERENCE by itself, so callers
// pass only extra flags such as MI_FLAG_KEY.
feature_info prop(const char* name, int type, std::uint32_t flags = 0, bool array = false,
                  const char* ref = "") {
  feature_info f;
  f.name = name;
  f.type = type;
  f.flags = MI_FLAG_PROPERTY | flags | (type == MI_REFERENCE ? MI_FLAG_REFERENCE : 0);
  f.is_array = array;
  f.ref_class = ref;
  return f;
}

// Counts the key features while building the class. canonical compares a path's key count with
// num_keys, so the count has to agree with the flags.
class_info described(const char* name, const char* super, std::vector<feature_info> features) {
  class_info c;
  c.name = name;
  c.super_class = super;
  c.features = std::move(features);
  for (const auto& f : c.features) c.num_keys += (f.flags & MI_FLAG_KEY) ? 1 : 0;
  return c;
}

// The four keys come first, and their order is the order in which canonical writes them, so it
// shapes the key text of filters and destinations.
std::vector<feature_info> system_keys() {
  return {prop("SystemCreationClassName", MI_STRING, MI_FLAG_KEY),
          prop("SystemName", MI_STRING, MI_FLAG_KEY),
          prop("CreationClassName", MI_STRING, MI_FLAG_KEY), prop("Name", MI_STRING, MI_FLAG_KEY),
          prop("Caption", MI_STRING), prop("Description", MI_STRING),
          prop("ElementName", MI_STRING)};
}

std::vector<feature_info> with(std::vector<feature_info> a, std::vector<feature_info> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr const char* destination_parent = "CIM_ListenerDestination";

// Names compare without regard to case and the first match wins. The pointer points into the list,
// so adding to the list can invalidate it.
const value* named(const named_values& nv, std::string_view name) {
  for (const auto& [n, v] : nv)
    if (equal_ignore_case(n, name)) return &v;
  return nullptr;
}

value* named(named_values& nv, std::string_view name) {
  for (auto& [n, v] : nv)
    if (equal_ignore_case(n, name)) return &v;
  return nullptr;
}

// Treats a property given as null like one not given, so callers test for a single condition.
const value* present(const instance& i, std::string_view name) {
  const value* v = named(i.properties, name);
  return v && !v->null ? v : nullptr;
}

// The canonical path of an interop object: the class as described (a
// destination named by its parent class is the CIM-XML one), the keys in
// the description's order, references canonical too, no namespace.
std::optional<object_path> canonical(const object_path& p, int depth = 0) {
  // A subscription is at depth 0 and its filter and handler at depth 1. The limit ends the
  // recursion when a path names subscriptions inside subscriptions.
  if (depth > 2) return std::nullopt;
  const class_info* c = interop_store::describe(p.class_name);
  if (!c) return std::nullopt;
  if (equal_ignore_case(c->name, destination_parent))
    c = interop_store::describe(interop_store::destination_class);
  object_path out{"", c->name, {}};
  // Equal counts plus the lookup of each described key below also rule out unknown and repeated
  // keys. With four keys expected, a path giving Name twice and no SystemName has the right count
  // but fails on SystemName.
  if (p.keys.size() != c->num_keys) return std::nullopt;
  for (const auto& f : c->features) {
    if (!(f.flags & MI_FLAG_KEY)) continue;
    const value* v = named(p.keys, f.name);
    if (!v || v->null || v->is_array) return std::nullopt;
    if (f.type == MI_REFERENCE) {
      if (v->type != MI_REFERENCE || !v->ref) return std::nullopt;
      // The inner path is made canonical as well, so two references that differ only in namespace,
      // key order or the case of class and key names give the same key text.
      auto inner = canonical(*v->ref, depth + 1);
      if (!inner) return std::nullopt;
      out.keys.emplace_back(f.name, value::reference(std::move(*inner)));
    } else {
      if (v->type != MI_STRING) return std::nullopt;
      out.keys.emplace_back(f.name, value::string(v->text));
    }
  }
  return out;
}

std::string key_text(const object_path& canon) { return print_model_path(canon).value_or(""); }

// The path of a stored instance, its references in the interop namespace.
object_path path_in(const object_path& canon, const std::string& ns) {
  object_path p = canon;
  p.name_space = ns;
  for (auto& [n, v] : p.keys)
    if (v.type == MI_REFERENCE && v.ref) {
      // A changed copy replaces the reference; the path behind v.ref is not edited in place.
      object_path inner = *v.ref;
      inner.name_space = ns;
      v = value::reference(std::move(inner));
    }
  return p;
}

// A record under a key not yet taken; a taken key is ALREADY_EXISTS,
// naming WHAT.
template <typename Rec>
cim_error insert_new(std::map<std::string, Rec>& records, const std::string& key, Rec rec, const char* what,
                     std::string& message) {
  // emplace leaves an existing record as it was, so a duplicate never overwrites. The caller holds
  // mutex_ for the map it passes.
  if (!records.emplace(key, std::move(rec)).second) {
    message = std::string(what) + " exists already";
    return cim_error::already_exists;
  }
  return cim_error::ok;
}

// An absent value passes, which lets callers hand over the result of present directly and choose
// the default themselves. After a true result, v is either null or holds one of the allowed
// numbers.
bool unsigned_in(const value* v, std::initializer_list<std::uint64_t> allowed) {
  if (!v) return true;
  if (v->is_array || v->type < MI_UINT8 || v->type > MI_UINT64) return false;
  return std::find(allowed.begin(), allowed.end(), v->u) != allowed.end();
}

// ---- the state file ----

std::string escape(std::string_view s) {
  // Tab, newline, '=' and ',' separate the parts of the state file and '%' starts an escape, so
  // none of them may appear raw in a text. "a=b" becomes "a%3db".
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    // As a plain char, a byte from 0x80 up could be negative and would pass the test for control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '%' || c == ',' || c == '=' || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Reverses escape and refuses a cut-off or malformed sequence. Only lower-case hex digits are
// taken, as escape writes no others. "%3d" gives 3 * 16 + 13 = 61, which is '='.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%3", i is 1 and i + 2 equals the size of 3, so
    // the text is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = digit(s[i + 1]), lo = digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Steps over the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return out;
}

// One instance as a line: its class, then name=value for each property;
// a value is n (null), s<text>, u<number>, a<text>,<text>... or r<path>.
std::string encode(const instance& i) {
  std::string line = escape(i.class_name);
  for (const auto& [n, v] : i.properties) {
    // The separators are added unescaped between escaped parts, which is what lets decode split
    // the line before it unescapes anything.
    line += '\t';
    line += escape(n);
    line += '=';
    if (v.null) {
      line += 'n';
    } else if (v.is_array) {
      line += 'a';
      for (std::size_t k = 0; k < v.elems.size(); ++k) {
        if (k) line += ',';
        line += escape(v.elems[k].text);
      }
    } else if (v.type == MI_STRING) {
      line += 's' + escape(v.text);
    } else if (v.type == MI_REFERENCE && v.ref) {
      // The namespace is left out of the file. add_subscription puts the store's current one back
      // when the line is loaded.
      object_path bare = *v.ref;
      bare.name_space.clear();
      line += 'r' + escape(print_model_path(bare).value_or(""));
    } else {
      line += 'u' + std::to_string(v.u);
    }
  }
  return line;
}

// Gives at least one piece, even for empty input, and keeps empty pieces: "a,,b" gives three. The
// pieces are views into s, so the text behind s must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// Reads one line written by encode and checks each value against the class description. Whether
// the instance makes sense, such as a filter with a Query, is left to add.
std::optional<instance> decode(std::string_view line) {
  const auto fields = split(line, '\t');
  // fields[0] exists even for an empty line, because split returns at least one piece.
  auto cls = unescape(fields[0]);
  const class_info* c = cls ? interop_store::describe(*cls) : nullptr;
  if (!c) return std::nullopt;
  instance out{c->name, "", {}};
  for (std::size_t k = 1; k < fields.size(); ++k) {
    const std::size_t eq = fields[k].find('=');
    // There must be a kind letter after the '='. That also keeps the substr(eq + 2) below in
    // range, where an empty body is allowed.
    if (eq == std::string_view::npos || eq + 1 >= fields[k].size()) return std::nullopt;
    auto name = unescape(fields[k].substr(0, eq));
    const feature_info* f = name ? c->feature(*name) : nullptr;
    // An unknown property and one given twice both make the line unreadable.
    if (!f || named(out.properties, f->name)) return std::nullopt;
    const char kind = fields[k][eq + 1];
    const std::string_view body = fields[k].substr(eq + 2);
    value v;
    if (kind == 'n') {
      if (!body.empty()) return std::nullopt;
      // The type of a null is not in the file, so it comes from the description.
      v = value::null_of(f->type, f->is_array);
    } else if (kind == 'a' && f->is_array) {
      std::vector<value> elems;
      // split would turn an empty body into one empty element, so an empty array is handled apart.
      if (!body.empty())
        for (auto e : split(body, ',')) {
          auto t = unescape(e);
          if (!t) return std::nullopt;
          elems.push_back(value::string(*t));
        }
      v = value::array_of(f->type, std::move(elems));
    } else if (kind == 's' && !f->is_array && f->type == MI_STRING) {
      auto t = unescape(body);
      if (!t) return std::nullopt;
      v = value::string(*t);
    } else if (kind == 'u' && !f->is_array && f->type >= MI_UINT8 && f->type <= MI_UINT64) {
      // The digit check keeps stoull from throwing on other text, and 19 digits always fit: the
      // largest, 9999999999999999999, is below 2^64.
      if (body.empty() || body.size() > 19 || body.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      const std::uint64_t x = std::stoull(std::string(body));
      // 65535 is the largest value taken for a 16-bit property; 65536 makes the line unreadable.
      if (f->type == MI_UINT16 && x > 0xffff) return std::nullopt;
      v = value::unsigned_of(f->type, x);
    } else if (kind == 'r' && f->type == MI_REFERENCE) {
      auto t = unescape(body);
      auto p = t ? parse_model_path(*t) : std::nullopt;
      if (!p) return std::nullopt;
      v = value::reference(std::move(*p));
    } else {
      return std::nullopt;
    }
    out.properties.emplace_back(f->name, std::move(v));
  }
  return out;
}

// load_text compares the first line with this text exactly, so changing it makes files written
// earlier unreadable.
constexpr const char* state_header = "vlx-cimserver interop state 1";

}  // namespace

// ---- descriptions ----

const std::vector<class_info>& interop_store::classes() {
  // Built once, on first use, and not changed afterwards, so the pointers handed out by describe
  // stay valid and can be used without a lock.
  static const std::vector<class_info> all = [] {
    std::vector<class_info> out;
    out.push_back(described(
        filter_class, "CIM_ManagedElement",
        with(system_keys(),
             {prop("Query", MI_STRING), prop("QueryLanguage", MI_STRING),
              prop("SourceNamespace", MI_STRING), prop("SourceNamespaces", MI_STRING, 0, true),
              prop("IndividualSubscriptionSupported", MI_BOOLEAN)})));
    const std::vector<feature_info> destination = {
        prop("Destination", MI_STRING), prop("PersistenceType", MI_UINT16),
        prop("OtherPersistenceType", MI_STRING), prop("Protocol", MI_UINT16),
        prop("OtherProtocol", MI_STRING)};
    out.push_back(described(destination_parent, "CIM_ManagedElement",
                            with(system_keys(), {prop("PersistenceType", MI_UINT16),
                                                 prop("OtherPersistenceType", MI_STRING)})));
    out.push_back(described(destination_class, destination_parent,
                            with(system_keys(), destination)));
    out.push_back(described(
        subscription_class, "",
        {prop("Filter", MI_REFERENCE, MI_FLAG_KEY, false, filter_class),
         prop("Handler", MI_REFERENCE, MI_FLAG_KEY, false, destination_parent),
         prop("OnFatalErrorPolicy", MI_UINT16), prop("OtherOnFatalErrorPolicy", MI_STRING),
         prop("FailureTriggerTimeInterval", MI_UINT64), prop("SubscriptionState", MI_UINT16),
         prop("OtherSubscriptionState", MI_STRING), prop("RepeatNotificationPolicy", MI_UINT16),
         prop("OtherRepeatNotificationPolicy", MI_STRING)}));
    // Applies to the subscription class just added, so it has to stay directly behind that
    // push_back.
    out.back().kind = MI_KIND_ASSOCIATION;
    return out;
  }();
  return all;
}

// Ignores case and returns the class with its described spelling. Callers can therefore compare
// the name of the result with the class constants by plain ==.
const class_info* interop_store::describe(std::string_view cls) {
  for (const auto& c : classes())
    if (equal_ignore_case(c.name, cls)) return &c;
  return nullptr;
}

// Turns a path from a caller into the text used as map key. A path with an unknown class or with
// wrong keys gives an empty text.
std::string interop_key(const object_path& p) {
  auto c = canonical(p);
  return c ? key_text(*c) : std::string();
}

// Decides from the text of the URL alone, without resolving names. why is set only when the result
// is false.
bool destination_allowed(const std::string& url, bool allow_remote, std::string& why) {
  std::string_view u = url;
  const std::string scheme = lower(u.substr(0, std::min<std::size_t>(u.size(), 8)));
  if (scheme.rfind("https://", 0) == 0) {
    why = "https destinations are not supported: give an http:// URL";
    return false;
  }
  if (scheme.rfind("http://", 0) != 0) {
    why = "the Destination must be an http:// URL, not '" + url + "'";
    return false;
  }
  u.remove_prefix(7);
  const std::size_t end = u.find_first_of("/?#");
  std::string_view authority = u.substr(0, end);
  // Checked before host and port are split, so that a colon between user and password is not taken
  // for the one before the port.
  if (authority.find('@') != std::string_view::npos) {
    why = "the Destination must not hold a user or password";
    return false;
  }
  std::string host;
  std::string_view port;
  // An IPv6 address holds colons itself, so its brackets mark where the host ends: "[::1]:5990"
  // gives host "::1" and port "5990". After the bracket only a port may follow.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      why = "the Destination's host is not understood";
      return false;
    }
    host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      why = "the Destination's host is not understood";
      return false;
    }
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const std::size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  }
  if (host.empty()) {
    why = "the Destination has no host";
    return false;
  }
  // The order of the tests matters: stoul runs only on one to five digits, so it can neither throw
  // nor overflow. 0 and 65536 are refused, while a missing port passes.
  if (!port.empty() && (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
                        std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0)) {
    why = "the Destination's port is not understood";
    return false;
  }
  if (allow_remote) return true;
  in_addr v4{};
  in6_addr v6{};
  const bool loopback = equal_ignore_case(host, "localhost") ||
                        (inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
                         (ntohl(v4.s_addr) >> 24) == 127) ||
                        (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6));
  if (!loopback) {
    why = "listener destinations must be on a loopback address (127.0.0.0/8, [::1] or "
          "localhost) unless the server runs with --allow-remote-listeners; '" +
          host + "' is not";
    return false;
  }
  return true;
}

// ---- the store ----

interop_store::interop_store(options opts, interop_hooks hooks)
    : opts_(std::move(opts)), hooks_(std::move(hooks)) {}

// Leaves the provider's indications as they are; shut_down is the call that turns them off.
interop_store::~interop_store() = default;

// change_mutex_ is held over both steps, so no other change comes between storing the record and
// switching indications. A refused instance leaves enabled_ alone.
cim_error interop_store::create(const instance& inst, object_path& created, std::string& message) {
  std::lock_guard<std::mutex> change(change_mutex_);
  cim_error e = add(inst, created, message, false);
  if (e == cim_error::ok) reconcile();
  return e;
}

// Shared by create and load_text, which both hold change_mutex_ already. With loading set the
// record is stored but not saved, so reading a file does not rewrite it for each line.
cim_error interop_store::add(const instance& given, object_path& created, std::string& message,
                             bool loading) {
  const class_info* c = describe(given.class_name);
  // The parent class is described so that references and enumerations can name it, but it has no
  // instances of its own.
  if (!c || equal_ignore_case(c->name, destination_parent)) {
    message = "instances of " + given.class_name + " cannot be created here";
    return cim_error::not_supported;
  }
  // The copy takes the described spelling of the class and its properties, and the store's
  // namespace in place of the given one. Later code relies on that for its plain comparisons.
  instance inst{c->name, opts_.name_space, {}};
  for (const auto& [n, v] : given.properties) {
    const feature_info* f = c->feature(n);
    if (!f) {
      message = c->name + " has no property " + n;
      return cim_error::invalid_parameter;
    }
    if (named(inst.properties, f->name)) {
      message = "the property " + f->name + " is given twice";
      return cim_error::invalid_parameter;
    }
    // A null passes whatever its type. A 16-bit property also takes the other integer types in the
    // range, and the value keeps the type it came with.
    if (!v.null && (v.is_array != f->is_array || (v.type != f->type && !(f->type == MI_UINT16 && v.type >= MI_UINT8 && v.type <= MI_UINT64)))) {
      message = "the property " + f->name + " is not of its type";
      return cim_error::invalid_parameter;
    }
    inst.properties.emplace_back(f->name, v);
  }
  std::string key;
  cim_error e;
  if (c->name == filter_class)
    e = add_filter(std::move(inst), key, message);
  else if (c->name == destination_class)
    e = add_destination(std::move(inst), key, message);
  else
    e = add_subscription(std::move(inst), key, message);
  if (e != cim_error::ok) return e;
  {
    // The add_ methods release mutex_ before they return, but change_mutex_ is still held, so the
    // new record cannot have been removed in between.
    std::lock_guard<std::mutex> hold(mutex_);
    if (auto it = filters_.find(key); it != filters_.end()) created = it->second.path;
    if (auto it = destinations_.find(key); it != destinations_.end()) created = it->second.path;
    if (auto it = subscriptions_.find(key); it != subscriptions_.end()) created = it->second.path;
  }
  created = path_in(created, opts_.name_space);
  if (loading) return cim_error::ok;
  // save locks mutex_ itself through state_text, so it must be called without it. If it fails, the
  // new record is taken out again and the caller sees an unchanged store.
  if (!save(message)) {
    std::lock_guard<std::mutex> hold(mutex_);
    filters_.erase(key);
    destinations_.erase(key);
    subscriptions_.erase(key);
    return cim_error::failed;
  }
  return cim_error::ok;
}

namespace {

// Fills the four keys of a filter or destination; false with the reason
// when the Name is missing.
bool fill_system_keys(instance& inst, const std::string& system_name, std::string& message) {
  // Fills in a key that is missing, null or empty. The emplace_back may move the list, so pointers
  // into inst.properties are fetched only after the last default is set.
  auto set_default = [&](const char* name, const std::string& fallback) {
    value* v = named(inst.properties, name);
    if (!v) {
      inst.properties.emplace_back(name, value::string(fallback));
    } else if (v->null || v->text.empty()) {
      *v = value::string(fallback);
    }
  };
  set_default("SystemCreationClassName", "CIM_ComputerSystem");
  set_default("SystemName", system_name);
  set_default("CreationClassName", inst.class_name);
  const value* name = present(inst, "Name");
  if (!name || name->text.empty()) {
    message = inst.class_name + " needs a Name";
    return false;
  }
  // Cannot be null here, since a default was set above if the caller gave none.
  const value* ccn = present(inst, "CreationClassName");
  if (!equal_ignore_case(ccn->text, inst.class_name)) {
    message = "the CreationClassName of a " + inst.class_name + " is " + inst.class_name;
    return false;
  }
  return true;
}

// The key text of the instance, its canonical path in path.
std::string key_of(const instance& inst, const class_info& c, object_path& path) {
  object_path p{"", c.name, {}};
  for (const auto& f : c.features)
    if (f.flags & MI_FLAG_KEY)
      if (const value* v = named(inst.properties, f.name)) p.keys.emplace_back(f.name, *v);
  auto canon = canonical(p);
  if (!canon) return {};
  path = *canon;
  return key_text(path);
}

}  // namespace

// All checks and hook calls run before mutex_ is taken, which is held only for the insertion.
cim_error interop_store::add_filter(instance inst, std::string& key, std::string& message) {
  if (!fill_system_keys(inst, opts_.system_name, message)) return cim_error::invalid_parameter;
  // Fetched after fill_system_keys, which can add properties and so move the list these pointers
  // point into.
  const value* q = present(inst, "Query");
  const value* lang = present(inst, "QueryLanguage");
  if (!q || !lang) {
    message = "a filter needs a Query and a QueryLanguage";
    return cim_error::invalid_parameter;
  }
  query_outcome parsed = parse_query(lang->text, q->text);
  if (!parsed.parsed) {
    message = "the Query is refused: " + parsed.error;
    return cim_error::invalid_parameter;
  }
  filter_rec rec;
  rec.q = std::move(*parsed.parsed);
  // The class must be one the provider raises, or an ancestor of one.
  const std::string from = lower(rec.q.from_class);
  bool selects = false;
  for (const auto& cls : hooks_.indication_classes ? hooks_.indication_classes()
                                                   : std::vector<std::string>{}) {
    // The hook's names are compared exactly with the folded class name, so it has to return them
    // in lower case. Without the hook a class counts as its own only ancestor.
    const auto line = hooks_.lineage ? hooks_.lineage(cls) : std::vector<std::string>{lower(cls)};
    selects = selects || std::find(line.begin(), line.end(), from) != line.end();
  }
  if (!selects) {
    message = "the Query selects " + rec.q.from_class + ", which is no indication class served here";
    return cim_error::invalid_parameter;
  }
  // Property names are checked only when the class has a description; without one the filter is
  // accepted on its class alone.
  if (const class_info* described_class = hooks_.describe ? hooks_.describe(rec.q.from_class) : nullptr) {
    for (const auto& p : rec.q.properties()) {
      const feature_info* f = described_class->feature(p);
      if (!f || (f->flags & MI_FLAG_METHOD)) {
        message = "the Query names " + p + ", which " + described_class->name + " does not have";
        return cim_error::invalid_parameter;
      }
    }
  }
  // SourceNamespace and SourceNamespaces are joined, and with neither given the provider's
  // namespace is used. A namespace listed twice does no harm, as indication only asks whether the
  // list holds it.
  std::vector<std::string> namespaces;
  if (const value* one = present(inst, "SourceNamespace")) namespaces.push_back(one->text);
  if (const value* many = present(inst, "SourceNamespaces"))
    for (const auto& e : many->elems)
      if (!e.null) namespaces.push_back(e.text);
  if (namespaces.empty()) namespaces.push_back(opts_.provider_namespace);
  for (const auto& ns : namespaces) {
    if (hooks_.source_namespace && !hooks_.source_namespace(ns)) {
      message = "the source namespace " + ns + " raises no indications";
      return cim_error::invalid_parameter;
    }
    // Stored folded because indication compares the folded namespace of the event by plain
    // equality.
    rec.namespaces.push_back(lower(ns));
  }
  // The key is taken before inst is moved into the record, since key_of reads its properties.
  key = key_of(inst, *describe(filter_class), rec.path);
  rec.inst = std::move(inst);
  std::lock_guard<std::mutex> hold(mutex_);
  return insert_new(filters_, key, std::move(rec), "the filter", message);
}

cim_error interop_store::add_destination(instance inst, std::string& key, std::string& message) {
  if (!fill_system_keys(inst, opts_.system_name, message)) return cim_error::invalid_parameter;
  const value* url = present(inst, "Destination");
  if (!url) {
    message = "a listener destination needs a Destination URL";
    return cim_error::invalid_parameter;
  }
  if (!destination_allowed(url->text, opts_.allow_remote_listeners, message))
    return cim_error::invalid_parameter;
  if (!unsigned_in(present(inst, "Protocol"), {2})) {
    message = "the Protocol must be 2 (CIM-XML)";
    return cim_error::invalid_parameter;
  }
  const value* persistence = present(inst, "PersistenceType");
  if (!unsigned_in(persistence, {2, 3})) {
    message = "the PersistenceType must be 2 (permanent) or 3 (transient)";
    return cim_error::invalid_parameter;
  }
  destination_rec rec;
  rec.url = url->text;
  // Without a PersistenceType the destination is permanent. With 3 it works until the server
  // stops, but state_text leaves it out, together with its subscriptions.
  rec.permanent = !persistence || persistence->u == 2;
  key = key_of(inst, *describe(destination_class), rec.path);
  rec.inst = std::move(inst);
  std::lock_guard<std::mutex> hold(mutex_);
  return insert_new(destinations_, key, std::move(rec), "the listener destination", message);
}

cim_error interop_store::add_subscription(instance inst, std::string& key, std::string& message) {
  const value* f = present(inst, "Filter");
  const value* h = present(inst, "Handler");
  if (!f || !h || !f->ref || !h->ref) {
    message = "a subscription needs a Filter and a Handler";
    return cim_error::invalid_parameter;
  }
  // canonical drops the namespace, so a reference is accepted whichever namespace it gives. A
  // Handler given by the parent class name comes out as destination_class and passes the test
  // below.
  auto filter = canonical(*f->ref);
  auto handler = canonical(*h->ref);
  if (!filter || filter->class_name != filter_class) {
    message = "the Filter does not name a " + std::string(filter_class);
    return cim_error::invalid_parameter;
  }
  if (!handler || handler->class_name != destination_class) {
    message = "the Handler does not name a " + std::string(destination_class);
    return cim_error::invalid_parameter;
  }
  const value* state = present(inst, "SubscriptionState");
  if (!unsigned_in(state, {2, 4})) {
    message = "the SubscriptionState must be 2 (enabled) or 4 (disabled)";
    return cim_error::invalid_parameter;
  }
  subscription_rec rec;
  rec.filter = key_text(*filter);
  rec.destination = key_text(*handler);
  // Subscriptions are enabled unless the state is 4. A disabled one is stored and saved, but
  // reconcile and indication pass over it.
  rec.enabled = !state || state->u == 2;
  *named(inst.properties, "Filter") = value::reference(path_in(*filter, opts_.name_space));
  *named(inst.properties, "Handler") = value::reference(path_in(*handler, opts_.name_space));
  // Runs after both references are rewritten, but gives the same key either way, since canonical
  // ignores their namespaces.
  key = key_of(inst, *describe(subscription_class), rec.path);
  rec.inst = std::move(inst);
  std::lock_guard<std::mutex> hold(mutex_);
  // Checked under the same lock as the insertion, so a stored subscription starts out with both
  // its ends present. remove keeps it so by refusing to delete an end still in use.
  if (!filters_.count(rec.filter)) {
    message = "no filter " + rec.filter;
    return cim_error::invalid_parameter;
  }
  if (!destinations_.count(rec.destination)) {
    message = "no listener destination " + rec.destination;
    return cim_error::invalid_parameter;
  }
  return insert_new(subscriptions_, key, std::move(rec), "the subscription", message);
}

// Takes only mutex_, so reads do not wait while a change calls its hooks or writes the file. On a
// miss, a described class gives not_found and an unknown one invalid_class.
cim_error interop_store::get(const object_path& path, instance& out) {
  const std::string key = interop_key(path);
  std::lock_guard<std::mutex> hold(mutex_);
  if (auto it = filters_.find(key); it != filters_.end()) return out = it->second.inst, cim_error::ok;
  if (auto it = destinations_.find(key); it != destinations_.end())
    return out = it->second.inst, cim_error::ok;
  if (auto it = subscriptions_.find(key); it != subscriptions_.end())
    return out = it->second.inst, cim_error::ok;
  return describe(path.class_name) ? cim_error::not_found : cim_error::invalid_class;
}

// Appends to whichever of the two outputs is given; either pointer may be null.
cim_error interop_store::enumerate(const std::string& cls, bool deep,
                                   std::vector<instance>* instances,
                                   std::vector<object_path>* paths) {
  const class_info* c = describe(cls);
  if (!c) return cim_error::invalid_class;
  std::lock_guard<std::mutex> hold(mutex_);
  auto take = [&](const instance& i, const object_path& p) {
    if (instances) instances->push_back(i);
    if (paths) paths->push_back(path_in(p, opts_.name_space));
  };
  if (c->name == filter_class)
    for (const auto& [k, r] : filters_) take(r.inst, r.path);
  // The parent class has no records itself, so asking for it without deep succeeds and adds
  // nothing.
  if (c->name == destination_class || (c->name == destination_parent && deep))
    for (const auto& [k, r] : destinations_) take(r.inst, r.path);
  if (c->name == subscription_class)
    for (const auto& [k, r] : subscriptions_) take(r.inst, r.path);
  return cim_error::ok;
}

// A filter or destination goes only when no subscription, enabled or not, refers to it. There is
// no cascade: the message names the first subscription found.
cim_error interop_store::remove(const object_path& path, std::string& message) {
  std::lock_guard<std::mutex> change(change_mutex_);
  const std::string key = interop_key(path);
  std::string forgotten;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (filters_.count(key) || destinations_.count(key)) {
      for (const auto& [k, s] : subscriptions_)
        if (s.filter == key || s.destination == key) {
          message = "the subscription " + k + " names it: delete the subscription first";
          return cim_error::failed;
        }
      filters_.erase(key);
      destinations_.erase(key);
    } else if (subscriptions_.erase(key)) {
      forgotten = key;
    } else {
      return describe(path.class_name) ? cim_error::not_found : cim_error::invalid_class;
    }
  }
  // Called once mutex_ is released, and only for subscriptions. The hook gets the same key text
  // that indication puts first in a delivery.
  if (!forgotten.empty() && hooks_.forget) hooks_.forget(forgotten);
  reconcile();
  if (!save(message)) return cim_error::failed;
  return cim_error::ok;
}

// Compares the classes that should raise indications with those in enabled_ and switches only the
// difference. The caller holds change_mutex_, which guards enabled_, but not mutex_, which is
// taken here.
void interop_store::reconcile() {
  std::set<std::string> wanted;
  std::vector<std::string> froms;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [k, s] : subscriptions_) {
      if (!s.enabled) continue;
      auto f = filters_.find(s.filter);
      if (f != filters_.end()) froms.push_back(lower(f->second.q.from_class));
    }
  }
  if (hooks_.indication_classes)
    for (const auto& cls : hooks_.indication_classes()) {
      const auto line = hooks_.lineage ? hooks_.lineage(cls) : std::vector<std::string>{lower(cls)};
      // A served class is wanted if the class of some enabled filter is in its lineage, so a
      // filter on an ancestor turns on each served class below it.
      for (const auto& from : froms)
        if (std::find(line.begin(), line.end(), from) != line.end()) wanted.insert(cls);
    }
  for (const auto& cls : wanted) {
    if (enabled_.count(cls)) continue;
    // A class that fails to turn on stays out of enabled_, so the next reconcile tries it again.
    // The subscription stays stored and the failure is only warned about.
    const cim_error e = hooks_.set_indications ? hooks_.set_indications(cls, true) : cim_error::ok;
    if (e == cim_error::ok)
      enabled_.insert(cls);
    else if (hooks_.warn)
      hooks_.warn("enabling the indications of " + cls + " failed: " + to_string(e));
  }
  for (auto it = enabled_.begin(); it != enabled_.end();) {
    if (wanted.count(*it)) {
      ++it;
      continue;
    }
    if (hooks_.set_indications) hooks_.set_indications(*it, false);
    // erase returns the next iterator, so the loop advances here without touching the erased one.
    it = enabled_.erase(it);
  }
}

// Turns off what reconcile turned on but keeps the records and the state file, so the next load
// can bring the subscriptions back.
void interop_store::shut_down() {
  std::lock_guard<std::mutex> change(change_mutex_);
  for (const auto& cls : enabled_)
    if (hooks_.set_indications) hooks_.set_indications(cls, false);
  enabled_.clear();
}

// Collects the deliveries under mutex_ and hands them out after releasing it, so the deliver hook
// may call back into the store and a slow one does not block it.
void interop_store::indication(const std::string& ns, const instance& ind) {
  const auto line = hooks_.lineage ? hooks_.lineage(ind.class_name)
                                   : std::vector<std::string>{lower(ind.class_name)};
  // A provider that names no namespace raises in its own.
  const std::string folded_ns = lower(ns.empty() ? opts_.provider_namespace : ns);
  std::vector<delivery> out;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [k, s] : subscriptions_) {
      if (!s.enabled) continue;
      auto f = filters_.find(s.filter);
      auto d = destinations_.find(s.destination);
      if (f == filters_.end() || d == destinations_.end()) continue;
      const auto& ns_list = f->second.namespaces;
      // The cheap tests on namespace and class come first; the query is evaluated only for
      // subscriptions that pass them.
      if (std::find(ns_list.begin(), ns_list.end(), folded_ns) == ns_list.end()) continue;
      if (std::find(line.begin(), line.end(), lower(f->second.q.from_class)) == line.end())
        continue;
      if (!query_matches(f->second.q, ind)) continue;
      // Holds its own copies of the keys, URL and indication, so it stays usable after the lock is
      // released and the records change.
      out.push_back({k, s.destination, d->second.url, ind});
    }
  }
  if (hooks_.deliver)
    for (const auto& d : out) hooks_.deliver(d);
}

// Filters and destinations are written before subscriptions because load_text adds the lines in
// file order, and add_subscription refuses one whose filter or destination is not there yet.
std::string interop_store::state_text() {
  std::string text = std::string(state_header) + "\n";
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& [k, f] : filters_) text += encode(f.inst) + "\n";
  for (const auto& [k, d] : destinations_)
    if (d.permanent) text += encode(d.inst) + "\n";
  for (const auto& [k, s] : subscriptions_) {
    auto d = destinations_.find(s.destination);
    // A subscription to a transient destination is left out too, since its destination would be
    // missing after a restart.
    if (d != destinations_.end() && d->second.permanent) text += encode(s.inst) + "\n";
  }
  return text;
}

// Writes a temporary file, syncs it and renames it over the old one, so a crash leaves the old or
// the new state but not half of one. Callers hold change_mutex_, which keeps two saves from
// sharing the temporary file.
bool interop_store::save(std::string& message) {
  if (opts_.state_dir.empty()) return true;
  const std::string text = state_text();
  const std::string path = opts_.state_dir + "/" + state_file;
  const std::string temp = path + ".new";
  auto fail = [&](const std::string& what) {
    message = what + " " + temp + ": " + std::strerror(errno);
    if (hooks_.warn) hooks_.warn("the subscriptions were not saved: " + message);
    return false;
  };
  // The result is ignored because the directory usually exists already; if it cannot be used, the
  // open below fails and reports it.
  mkdir(opts_.state_dir.c_str(), 0700);
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write");
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from done until everything is
    // written.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(temp.c_str());
      return fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename: otherwise the new name could reach the disk before the contents
  // do.
  if (fsync(fd) != 0) {
    close(fd);
    unlink(temp.c_str());
    return fail("cannot sync");
  }
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return fail("cannot rename");
  }
  // Syncing the directory makes the rename itself last through a crash. The new file is already in
  // place by then, so a failure here is not reported.
  const int dir = open(opts_.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool interop_store::load(std::string& message) {
  if (opts_.state_dir.empty()) return true;
  const std::string path = opts_.state_dir + "/" + state_file;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No file means nothing was saved yet, as on a first start, and the store starts empty.
    if (errno == ENOENT) return true;
    message = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) {
    message = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  return load_text(text, path, message);
}

bool interop_store::load_text(std::string_view text, const std::string& path,
                              std::string& message) {
  auto lines = split(text, '\n');
  if (lines.empty() || lines[0] != state_header) {
    message = path + " is not a subscription state file of this server";
    return false;
  }
  // All lines are decoded before the first is added, so one unreadable line leaves the store as it
  // was.
  std::vector<instance> all;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The newline that ends the last record makes split return an empty last piece.
    if (lines[i].empty()) continue;
    auto inst = decode(lines[i]);
    if (!inst) {
      message = path + " line " + std::to_string(i + 1) + " is not understood";
      return false;
    }
    all.push_back(std::move(*inst));
  }
  std::lock_guard<std::mutex> change(change_mutex_);
  for (const auto& inst : all) {
    object_path unused;
    std::string why;
    // A readable record can still be refused, for example when its filter selects a class no
    // longer served. It is skipped with a warning, subscriptions that need it are refused in turn,
    // and the next save leaves them out of the file.
    if (add(inst, unused, why, true) != cim_error::ok && hooks_.warn)
      hooks_.warn("a saved " + inst.class_name + " is not taken up again: " + why);
  }
  // Runs once after all records are in, so each class is switched on at most once.
  reconcile();
  return true;
}

}  // namespace cimserver
