// The CIM-XML front end: the request reader on captured client requests,
// the typing of values, the writer's output read back with expat into the
// same records for every served class, and the listener over the provider
// library against malformed and hostile clients.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cimserver/harness.h"
#include "cimxml/http_server.h"
#include "cimxml/operations.h"
#include "cimxml/request_parser.h"
#include "cimxml/response_writer.h"

namespace cimserver::cimxml {
namespace {

// Namespace that the provider classes are loaded under and most requests name. The same name takes
// three forms here: joined with a slash in parsed requests, one NAMESPACE element per part in the
// bodies, and either a plain slash or %2F in the CIMObject header.
const char* const ns = "vlx/cimv2";
using namespace std::chrono_literals;

// ---- captured requests ----

const char* const enumerate_instances_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n"
    "<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
    "NAME=\"EnumerateInstances\"><LOCALNAMESPACEPATH><NAMESPACE NAME=\"vlx\"></NAMESPACE><NAMESPACE "
    "NAME=\"cimv2\"></NAMESPACE></LOCALNAMESPACEPATH>\n<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME "
    "NAME=\"VLX_NubrimPort\"/></IPARAMVALUE>\n<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>TRUE</"
    "VALUE></IPARAMVALUE>\n<IPARAMVALUE NAME=\"LocalOnly\"><VALUE>FALSE</VALUE></IPARAMVALUE>\n"
    "<IPARAMVALUE NAME=\"IncludeQualifiers\"><VALUE>FALSE</VALUE></IPARAMVALUE>\n<IPARAMVALUE "
    "NAME=\"IncludeClassOrigin\"><VALUE>TRUE</VALUE></IPARAMVALUE>\n</IMETHODCALL></SIMPLEREQ>\n"
    "</MESSAGE></CIM>";

// Unlike the enumeration request above, this one puts line breaks between the NAMESPACE elements
// and uses self-closing tags, so the reader has to skip whitespace between elements and treat both
// spellings alike.
const char* const get_class_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n"
    "<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"GetClass\">\n"
    "<LOCALNAMESPACEPATH>\n<NAMESPACE NAME=\"vlx\"/>\n<NAMESPACE NAME=\"cimv2\"/>\n"
    "</LOCALNAMESPACEPATH>\n<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"VLX_NubrimPort\"/>"
    "</IPARAMVALUE>\n<IPARAMVALUE NAME=\"LocalOnly\"><VALUE>FALSE</VALUE></IPARAMVALUE>\n"
    "</IMETHODCALL></SIMPLEREQ>\n</MESSAGE></CIM>";

// An extrinsic call: METHODCALL instead of IMETHODCALL, PARAMVALUE instead of IPARAMVALUE, and the
// target given as a LOCALINSTANCEPATH. The parsed request takes its class name from the
// INSTANCENAME in it.
const char* const method_call_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n"
    "<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL "
    "NAME=\"FormatSize\"><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"vlx\"/><NAMESPACE "
    "NAME=\"cimv2\"/></LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME=\"VLX_NubrimPort\"><KEYBINDING "
    "NAME=\"CreationClassName\"><KEYVALUE VALUETYPE=\"string\">VLX_NubrimPort</KEYVALUE></"
    "KEYBINDING><KEYBINDING NAME=\"DeviceID\"><KEYVALUE VALUETYPE=\"string\">vxa0</KEYVALUE></"
    "KEYBINDING><KEYBINDING NAME=\"SystemCreationClassName\"><KEYVALUE "
    "VALUETYPE=\"string\">VLX_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING "
    "NAME=\"SystemName\"><KEYVALUE VALUETYPE=\"string\">host</KEYVALUE></KEYBINDING></"
    "INSTANCENAME></LOCALINSTANCEPATH><PARAMVALUE NAME=\"Mode\"><VALUE>1</VALUE></PARAMVALUE><"
    "PARAMVALUE NAME=\"Size\"><VALUE>4096</VALUE></PARAMVALUE><PARAMVALUE "
    "NAME=\"BlockSize\"><VALUE>4096</VALUE></PARAMVALUE></METHODCALL></SIMPLEREQ>\n</MESSAGE></CIM>";

// Percent-decodes to vlx/cimv2:VLX_NubrimPort.CreationClassName="VLX_NubrimPort". It has one key
// where the body has four, and the request is still expected to pass, so the header check must not
// demand the full key list.
const char* const method_object =
    "vlx%2Fcimv2%3AVLX_NubrimPort.CreationClassName%3D%22VLX_NubrimPort%22";

// Builds well-formed XML of the given depth: nested(2) gives <A><A></A></A>, and depth 0 gives an
// empty string.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<A>";
    close = "</A>" + close;
  }
  return open + close;
}

// Replaces the first occurrence only. When the searched text is absent the input comes back
// unchanged, so the searched strings in the tables must keep matching the request constants
// exactly, or a row ends up testing the unmodified request.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each row pairs a body with its HTTP headers, since parse_request checks the one against the
// other. A row expects either one particular fault or a fully checked request.
TEST(RequestParser, CapturedRequestsAndTheirFaults) {
  // Well-formed XML that declares and uses an entity. The expected fault is not_valid, so the
  // document is refused because of its DOCTYPE and not as a syntax error.
  const std::string doctype =
      "<?xml version=\"1.0\"?><!DOCTYPE CIM [<!ENTITY a \"aaaaaaaaaa\">]><CIM>&a;</CIM>";
  struct row {
    const char* name;
    std::string body;
    request_headers headers;
    request_fault fault;
    // The defaults from here on let rows that expect a fault leave out the fields describing a
    // parsed request.
    const char* method = "";
    const char* cls = "";
    std::vector<const char*> params = {};
  };
  // Here the slash of the namespace is percent-encoded, while gc below carries it plain. Both must
  // match the same body, so the header is compared after decoding.
  const request_headers ei{"MethodCall", "EnumerateInstances", "vlx%2Fcimv2"};
  const request_headers gc{"MethodCall", "GetClass", "vlx/cimv2"};
  const request_headers cm{"MethodCall", "FormatSize", method_object};
  // Cases that are easy to break: the repeated parameter is spelled "localonly" beside
  // "LocalOnly", so duplicates are found without regard to case; "vlx%2" ends inside an escape and
  // counts as a mismatch, not as a syntax error; a body declaring ISO-8859-1 is still read as
  // UTF-8.
  const std::vector<row> rows = {
      {"enumerate", enumerate_instances_body, ei, request_fault::none, "EnumerateInstances", "",
       {"ClassName", "DeepInheritance", "LocalOnly", "IncludeQualifiers", "IncludeClassOrigin"}},
      {"get class", get_class_body, gc, request_fault::none, "GetClass", "",
       {"ClassName", "LocalOnly"}},
      {"method call", method_call_body, cm, request_fault::none, "FormatSize", "VLX_NubrimPort",
       {"Mode", "Size", "BlockSize"}},
      {"truncated", std::string(enumerate_instances_body).substr(0, 300), ei,
       request_fault::not_well_formed},
      {"empty", "", ei, request_fault::not_well_formed},
      {"not utf-8", replaced(enumerate_instances_body, "VLX_NubrimPort", "VLX_\xff\xfePort"), ei,
       request_fault::not_well_formed},
      {"declared latin-1 still read as utf-8",
       replaced(enumerate_instances_body, "encoding=\"utf-8\"", "encoding=\"ISO-8859-1\""), ei,
       request_fault::none, "EnumerateInstances", "",
       {"ClassName", "DeepInheritance", "LocalOnly", "IncludeQualifiers", "IncludeClassOrigin"}},
      {"doctype with an entity", doctype, ei, request_fault::not_valid},
      {"undeclared entity", "<CIM>&x;</CIM>", ei, request_fault::not_well_formed},
      {"64 deep", nested(64), ei, request_fault::not_valid},  // well formed, not a request
      {"65 deep", nested(65), ei, request_fault::not_valid},
      {"100 deep", nested(100), ei, request_fault::not_valid},
      {"no message", "<CIM></CIM>", ei, request_fault::not_valid},
      {"two calls",
       replaced(enumerate_instances_body, "</IMETHODCALL>",
                "</IMETHODCALL><IMETHODCALL NAME=\"X\"></IMETHODCALL>"),
       ei, request_fault::not_valid},
      {"parameter twice",
       replaced(enumerate_instances_body, "<IPARAMVALUE NAME=\"LocalOnly\">",
                "<IPARAMVALUE NAME=\"localonly\"></IPARAMVALUE><IPARAMVALUE NAME=\"LocalOnly\">"),
       ei, request_fault::not_valid},
      {"method header differs", enumerate_instances_body,
       {"MethodCall", "EnumerateInstanceNames", "vlx%2Fcimv2"}, request_fault::header_mismatch},
      {"object header differs", enumerate_instances_body, {"MethodCall", "EnumerateInstances", "root%2Fcimv2"},
       request_fault::header_mismatch},
      {"object header badly encoded", enumerate_instances_body,
       {"MethodCall", "EnumerateInstances", "vlx%2"}, request_fault::header_mismatch},
      {"no operation header", enumerate_instances_body, {"", "EnumerateInstances", "vlx/cimv2"},
       request_fault::header_mismatch},
      {"object of another class", method_call_body,
       {"MethodCall", "FormatSize", "vlx%2Fcimv2%3AVLX_NubrimModule.X%3D1"},
       request_fault::header_mismatch},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    request_outcome o = parse_request(r.body, r.headers);
    // A fatal assertion leaves the whole test, so the rows after the first wrong fault are not
    // run. Going on would mean checking a request that was never filled in.
    ASSERT_EQ(o.fault, r.fault) << o.message;
    if (r.fault != request_fault::none) continue;
    EXPECT_EQ(o.request.method, r.method);
    EXPECT_EQ(o.request.name_space, ns);
    EXPECT_EQ(o.request.message_id, "4711");
    EXPECT_EQ(o.request.class_name, r.cls);
    // Intrinsic calls name their class in a parameter, which leaves class_name empty. Only the
    // METHODCALL row expects a class, so an empty expected class doubles as the mark of an
    // intrinsic request.
    EXPECT_EQ(o.request.intrinsic, std::string(r.cls).empty());
    // Must be fatal, because the loop below indexes both lists with the same counter. The order of
    // the parameters is part of the expectation.
    ASSERT_EQ(o.request.params.size(), r.params.size());
    for (std::size_t i = 0; i < r.params.size(); ++i)
      EXPECT_EQ(o.request.params[i].first, r.params[i]);
  }
}

// ---- the provider library's classes ----

class ProviderClasses : public ::testing::Test {
 protected:
  // Loads the provider library once for a whole suite. Listener inherits this function, so its
  // suite loads the library again into a new harness after the first one has been torn down.
  static void SetUpTestSuite() {
    server_ = new harness;
    ASSERT_EQ(server_->load(VLX_PROVIDER_PATH, {ns}), cim_error::ok) << server_->load_message();
  }
  static void TearDownTestSuite() {
    // Unloading has to succeed here, so nothing may still hold on to the library when the last
    // test of the suite ends. The harness is deleted only after that.
    EXPECT_EQ(server_->unload(), unload_result::unloaded);
    delete server_;
    server_ = nullptr;
  }
  // Returns the class from a cache, asking the harness on the first request for a name. The
  // pointers stay valid as the cache grows because std::map never moves its entries. An unknown
  // class gives nullptr and is not remembered. There is no lock, so call it from the test's own
  // thread only.
  static const class_info* find(std::string_view name) {
    static std::map<std::string, class_info> cache;
    std::string key(name);
    // Class names are case-insensitive, so the key is lower-cased and VLX_NubrimPort shares an
    // entry with vlx_nubrimport. The cast to unsigned char is needed because tolower is undefined
    // for negative char values.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = cache.find(key);
    if (it == cache.end()) {
      class_info c;
      if (server_->get_class(ns, std::string(name), c) != cim_error::ok) return nullptr;
      it = cache.emplace(key, std::move(c)).first;
    }
    return &it->second;
  }
  // Wraps find() as the callable the readers take, through which they learn the declared keys and
  // types of a class.
  static class_lookup lookup() { return [](std::string_view n) { return find(n); }; }
  // Shared by the tests of a suite and by the services that Listener creates. It is null before
  // the suite is set up and after it is torn down.
  static harness* server_;
};
harness* ProviderClasses::server_ = nullptr;

// Parses the fragment inside a P element, because read_value takes the element that holds the
// value and not the value itself. An empty fragment gives a holder without children, which stands
// for null. The check is non-fatal because gtest's fatal assertions cannot be used in a function
// that returns a value.
xml_node holder_of(const std::string& inner) {
  xml_outcome doc = parse_xml("<P>" + inner + "</P>");
  EXPECT_EQ(doc.fault, request_fault::none) << inner;
  return doc.root;
}

// The text of a VALUE carries no usable type of its own, so each row supplies the declared type
// and array flag and states whether the text fits them.
TEST_F(ProviderClasses, ValuesAreTypedByTheirDeclaredType) {
  const char* port_name =
      "<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\"><KEYBINDING NAME=\"DeviceID\"><KEYVALUE "
      "VALUETYPE=\"string\">vxa0</KEYVALUE></KEYBINDING><KEYBINDING "
      "NAME=\"CreationClassName\"><KEYVALUE>VLX_NubrimPort</KEYVALUE></KEYBINDING><KEYBINDING "
      "NAME=\"SystemCreationClassName\"><KEYVALUE>VLX_ComputerSystem</KEYVALUE></"
      "KEYBINDING><KEYBINDING NAME=\"SystemName\"><KEYVALUE>h</KEYVALUE></KEYBINDING></"
      "INSTANCENAME>";
  struct row {
    int type;
    bool array;
    std::string xml;
    bool ok;
    value want;
  };
  // The path that the reference rows must equal. One of them wraps the name in a LOCALINSTANCEPATH
  // with namespace "x" and is still expected to equal this path, which was built with ns.
  object_path port{ns, "VLX_NubrimPort",
                   {{"DeviceID", value::string("vxa0")},
                    {"CreationClassName", value::string("VLX_NubrimPort")},
                    {"SystemCreationClassName", value::string("VLX_ComputerSystem")},
                    {"SystemName", value::string("h")}}};
  // Integer rows sit on the edges of their types: 255 fits a uint8 and 256 does not, and
  // 18446744073709551615 fits a uint64 while one more does not. 0x10 reads as 16. The real32 row
  // expects the float nearest to 0.1 widened to double, which differs from the double 0.1. The
  // bytes c3 a9 are one character, U+00E9, and so fit a char16, while "ab" is two characters and
  // does not.
  const std::vector<row> rows = {
      {MI_BOOLEAN, false, "<VALUE>true</VALUE>", true, value::boolean(true)},
      {MI_BOOLEAN, false, "<VALUE>yes</VALUE>", false, {}},
      {MI_UINT8, false, "<VALUE>255</VALUE>", true, value::unsigned_of(MI_UINT8, 255)},
      {MI_UINT8, false, "<VALUE>256</VALUE>", false, {}},
      {MI_UINT8, false, "<VALUE>-1</VALUE>", false, {}},
      {MI_UINT64, false, "<VALUE>18446744073709551615</VALUE>", true,
       value::unsigned_of(MI_UINT64, std::numeric_limits<std::uint64_t>::max())},
      {MI_UINT64, false, "<VALUE>18446744073709551616</VALUE>", false, {}},
      {MI_UINT32, false, "<VALUE>0x10</VALUE>", true, value::unsigned_of(MI_UINT32, 16)},
      {MI_SINT8, false, "<VALUE>-128</VALUE>", true, value::signed_of(MI_SINT8, -128)},
      {MI_SINT8, false, "<VALUE>128</VALUE>", false, {}},
      {MI_SINT64, false, "<VALUE>-9223372036854775808</VALUE>", true,
       value::signed_of(MI_SINT64, std::numeric_limits<std::int64_t>::min())},
      {MI_REAL64, false, "<VALUE>0.1</VALUE>", true, value::real_of(MI_REAL64, 0.1)},
      {MI_REAL64, false, "<VALUE>1e999</VALUE>", false, {}},
      {MI_REAL32, false, "<VALUE>0.1</VALUE>", true,
       value::real_of(MI_REAL32, static_cast<double>(0.1f))},
      {MI_CHAR16, false, "<VALUE>\xc3\xa9</VALUE>", true, value::unsigned_of(MI_CHAR16, 0xe9)},
      {MI_CHAR16, false, "<VALUE>ab</VALUE>", false, {}},
      {MI_STRING, false, "<VALUE> a &amp; b </VALUE>", true, value::string(" a & b ")},
      {MI_DATETIME, false, "<VALUE>20261229141500.000000+060</VALUE>", true,
       value::datetime("20261229141500.000000+060")},
      {MI_DATETIME, false, "<VALUE>2026-12-29</VALUE>", false, {}},
      {MI_STRING, false, "", true, value::null_of(MI_STRING)},
      {MI_UINT8, true, "<VALUE.ARRAY><VALUE>8</VALUE><VALUE>1</VALUE></VALUE.ARRAY>", true,
       value::array_of(MI_UINT8, {value::unsigned_of(MI_UINT8, 8), value::unsigned_of(MI_UINT8, 1)})},
      {MI_UINT8, true, "<VALUE>8</VALUE>", false, {}},
      {MI_UINT8, false, "<VALUE.ARRAY><VALUE>8</VALUE></VALUE.ARRAY>", false, {}},
      {MI_UINT16, true, "<VALUE.ARRAY><VALUE>70000</VALUE></VALUE.ARRAY>", false, {}},
      {MI_REFERENCE, false, std::string("<VALUE.REFERENCE>") + port_name + "</VALUE.REFERENCE>",
       true, value::reference(port)},
      {MI_REFERENCE, false,
       std::string("<VALUE.REFERENCE><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE "
                   "NAME=\"x\"></NAMESPACE></LOCALNAMESPACEPATH>") +
           port_name + "</LOCALINSTANCEPATH></VALUE.REFERENCE>",
       true, value::reference(port)},
      {MI_REFERENCE, false,
       "<VALUE.REFERENCE><INSTANCENAME CLASSNAME=\"VLX_NubrimPort\"><KEYBINDING "
       "NAME=\"DeviceID\"><KEYVALUE>vxa0</KEYVALUE></KEYBINDING></INSTANCENAME></VALUE.REFERENCE>",
       false, {}},  // three keys missing
      {MI_REFERENCE, false, "<VALUE>VLX_NubrimPort.DeviceID=\"vxa0\"</VALUE>", false, {}},
      {MI_STRING, false, "<VALUE>a</VALUE><VALUE>b</VALUE>", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.xml);
    value got;
    const cim_error e = read_value(holder_of(r.xml), r.type, r.array, ns, lookup(), got);
    if (!r.ok) {
      // Every rejected row in the table ends in the same error, whether the text, the range, the
      // element kind or the number of elements is wrong.
      EXPECT_EQ(e, cim_error::invalid_parameter);
      continue;
    }
    ASSERT_EQ(e, cim_error::ok);
    EXPECT_TRUE(got == r.want) << scalar_text(got);
  }
}

// The class decides which keys a name must have. Keys may come in any order and the class name in
// any case, but a missing key, a repeated one or a property that is not a key is refused.
TEST_F(ProviderClasses, InstanceNamesNeedEveryKeyOnceAndOnlyKeys) {
  const std::string keys =
      "<KEYBINDING NAME=\"CreationClassName\"><KEYVALUE>VLX_NubrimPort</KEYVALUE></KEYBINDING>"
      "<KEYBINDING NAME=\"SystemCreationClassName\"><KEYVALUE>S</KEYVALUE></KEYBINDING>"
      "<KEYBINDING NAME=\"SystemName\"><KEYVALUE>h</KEYVALUE></KEYBINDING>";
  // Kept apart from the other three keys so that rows can put it first, leave it out or give it
  // twice.
  const std::string device = "<KEYBINDING NAME=\"DeviceID\"><KEYVALUE>d</KEYVALUE></KEYBINDING>";
  struct row {
    std::string xml;
    cim_error want;
  };
  // The unknown class is expected to report invalid_class, not a fault in its keys. In the last
  // row the KEYVALUE stands directly in the INSTANCENAME without a KEYBINDING; that is accepted
  // because CIM_ConcreteJob has a single key, so its name is not in doubt.
  const std::vector<row> rows = {
      {"<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\">" + keys + device + "</INSTANCENAME>",
       cim_error::ok},
      {"<INSTANCENAME CLASSNAME=\"vlx_nubrimport\">" + device + keys + "</INSTANCENAME>",
       cim_error::ok},
      {"<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\">" + keys + "</INSTANCENAME>",
       cim_error::invalid_parameter},
      {"<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\">" + keys + device + device + "</INSTANCENAME>",
       cim_error::invalid_parameter},
      {"<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\">" + keys +
           "<KEYBINDING NAME=\"State\"><KEYVALUE>1</KEYVALUE></KEYBINDING></INSTANCENAME>",
       cim_error::invalid_parameter},
      {"<INSTANCENAME CLASSNAME=\"VLX_NoSuchClass\">" + keys + "</INSTANCENAME>",
       cim_error::invalid_class},
      {"<INSTANCENAME CLASSNAME=\"CIM_ConcreteJob\"><KEYVALUE>j1</KEYVALUE></INSTANCENAME>",
       cim_error::ok},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.xml);
    object_path p;
    // holder_of wraps the fragment, so the INSTANCENAME is its first child. The temporary document
    // lives until the end of this full expression, which is long enough for the call to use the
    // reference.
    EXPECT_EQ(read_instance_path(holder_of(r.xml).children.front(), ns, lookup(), p), r.want);
    if (r.want == cim_error::ok) {
      // For the bare KEYVALUE this also shows that one key was stored. find() cannot return null
      // here, as the name was accepted through the same lookup.
      EXPECT_EQ(p.keys.size(), find(p.class_name)->num_keys);
    }
  }
}

// A value of the feature's type that exercises its text: the largest
// integers, reals that need all their digits, every character XML escapes.
value sample(const feature_info& f, const object_path& any_path, const instance& embedded) {
  // Takes the type as an argument so that a scalar and the elements of an array are made the same
  // way.
  auto one = [&](int type) -> value {
    switch (type) {
      case MI_BOOLEAN: return value::boolean(true);
      case MI_UINT8: return value::unsigned_of(type, 0xff);
      case MI_UINT16: return value::unsigned_of(type, 0xffff);
      case MI_UINT32: return value::unsigned_of(type, 0xffffffffu);
      case MI_UINT64: return value::unsigned_of(type, std::numeric_limits<std::uint64_t>::max());
      // The smallest signed values have no positive counterpart in their type, so a reader that
      // parsed the digits first and negated afterwards would overflow on them.
      case MI_SINT8: return value::signed_of(type, -128);
      case MI_SINT16: return value::signed_of(type, -32768);
      case MI_SINT32: return value::signed_of(type, std::numeric_limits<std::int32_t>::min());
      case MI_SINT64: return value::signed_of(type, std::numeric_limits<std::int64_t>::min());
      // Divided as float and then widened, so the stored double is exactly a float value. Reading
      // the text back as a real32 can then give the identical number.
      case MI_REAL32: return value::real_of(type, static_cast<double>(1.0f / 3.0f));
      case MI_REAL64: return value::real_of(type, 1.0 / 3.0);
      // U+20AC takes three bytes in UTF-8 but fits one 16-bit character, so the value must be
      // encoded on writing and decoded on reading.
      case MI_CHAR16: return value::unsigned_of(type, 0x20ac);
      case MI_DATETIME: return value::datetime("20261229141500.123456-300");
      case MI_REFERENCE: return value::reference(any_path);
      case MI_INSTANCE: return value::embedded(embedded);
      // The carriage return, newline and tab matter as much as the markup: an XML parser turns a
      // raw CR LF into a single LF, so the text only survives when the CR is written as a
      // character reference. The feature name in front tells the properties apart.
      default: return value::string(f.name + " <a href=\"x\">&amp;</a> 'q'\t\r\n\xe2\x82\xac");
    }
  };
  if (!f.is_array) return one(f.type);
  // Both elements are the same value, so an array costs no extra sample data.
  return value::array_of(f.type, {one(f.type), one(f.type)});
}

TEST_F(ProviderClasses, WrittenClassesAndInstancesReadBackAsTheSameRecords) {
  std::vector<std::string> names;
  ASSERT_EQ(server_->enumerate_class_names(ns, names), cim_error::ok);
  std::size_t served = 0;
  // Target of every reference property. Its key contains quotes and markup characters, which
  // exercises escaping inside a nested instance name.
  const object_path job{ns, "CIM_ConcreteJob", {{"InstanceID", value::string("job \"1\" <&>")}}};
  // Walks the classes registered by the provider library, so a newly registered class is covered
  // without adding it here; only the count at the end has to follow.
  for (const auto& reg : server_->registrations()) {
    ++served;
    const class_info* c = find(reg.class_name);
    ASSERT_NE(c, nullptr) << reg.class_name;
    SCOPED_TRACE(c->name);
    // The class: every feature with its type, array, reference class, key
    // and the methods' parameters.
    std::string text;
    write_class(text, *c);
    // Elements must be closed with an explicit end tag even when they are empty. The self-closing
    // form is allowed in requests but must not appear in what the server writes.
    EXPECT_EQ(text.find("/>"), std::string::npos);
    xml_outcome doc = parse_xml(text);
    ASSERT_EQ(doc.fault, request_fault::none) << doc.message;
    EXPECT_EQ(*doc.root.attribute("NAME"), c->name);
    if (!c->super_class.empty()) {
      EXPECT_EQ(*doc.root.attribute("SUPERCLASS"), c->super_class);
    }
    std::size_t features = 0, keys = 0;
    for (const auto& e : doc.root.children) {
      // Qualifiers of the class itself are children of the same element as its features and must
      // not be counted with them.
      if (e.name == "QUALIFIER") continue;
      ++features;
      // Looking each written element up in the class catches unknown names and wrong attributes;
      // comparing the counts after the loop catches features that were left out.
      const feature_info* f = c->feature(*e.attribute("NAME"));
      ASSERT_NE(f, nullptr) << *e.attribute("NAME");
      const bool is_method = e.name == "METHOD";
      EXPECT_EQ(is_method, (f->flags & MI_FLAG_METHOD) != 0);
      // A reference property has its own element name and gives its target class in place of a
      // type. A method goes to the other branch whatever it returns, because its TYPE is the type
      // of the return value.
      if (f->type == MI_REFERENCE && !is_method) {
        EXPECT_EQ(e.name, "PROPERTY.REFERENCE");
        EXPECT_EQ(*e.attribute("REFERENCECLASS"), f->ref_class);
      } else {
        EXPECT_EQ(*e.attribute("TYPE"), type_name(f->type));
        if (!is_method) {
      EXPECT_EQ(e.name, f->is_array ? "PROPERTY.ARRAY" : "PROPERTY");
    }
      }
      // Only the presence of the Key qualifier is looked at. It must be there for key properties
      // and absent from all others.
      bool key = false;
      for (const auto& q : e.children)
        if (q.name == "QUALIFIER" && *q.attribute("NAME") == "Key") key = true;
      EXPECT_EQ(key, (f->flags & MI_FLAG_KEY) != 0) << f->name;
      // Adds 1 or 0, since a bool converts to an integer.
      keys += key;
      if (!is_method) continue;
      std::size_t params = 0;
      for (const auto& p : e.children) {
        if (p.name == "QUALIFIER") continue;
        // Guards the indexing in the next line; a surplus PARAMETER element ends the test here.
        ASSERT_LT(params, f->parameters.size());
        // Parameters are matched by position and not by name, so they must be written in the order
        // the class declares them.
        const parameter_info& want = f->parameters[params++];
        EXPECT_EQ(*p.attribute("NAME"), want.name);
        EXPECT_EQ(p.name, want.type == MI_REFERENCE ? "PARAMETER.REFERENCE"
                          : want.is_array           ? "PARAMETER.ARRAY"
                                                    : "PARAMETER");
        // A parameter can be both IN and OUT, so the two qualifiers are collected separately and
        // each is compared with its own flag.
        bool in = false, out = false;
        for (const auto& q : p.children) {
          in = in || *q.attribute("NAME") == "IN";
          out = out || *q.attribute("NAME") == "OUT";
        }
        EXPECT_EQ(in, (want.flags & MI_FLAG_IN) != 0) << want.name;
        EXPECT_EQ(out, (want.flags & MI_FLAG_OUT) != 0) << want.name;
      }
      EXPECT_EQ(params, f->parameters.size());
    }
    EXPECT_EQ(features, c->features.size());
    EXPECT_EQ(keys, c->num_keys);

    // An instance with every property set, and one with every property
    // null, written and read back.
    instance full{c->name, ns, {}}, empty{c->name, ns, {}};
    // Value for properties that hold an embedded instance. Its key contains angle brackets, so the
    // markup of the inner instance must be escaped properly on the way out and restored on the way
    // in.
    const instance embedded{"CIM_ConcreteJob", ns, {{"InstanceID", value::string("e<1>")}}};
    for (const auto& f : c->features) {
      // Methods are listed among the features but have no value in an instance.
      if (f.flags & MI_FLAG_METHOD) continue;
      full.properties.emplace_back(f.name, sample(f, job, embedded));
      // The null keeps its type and array flag; otherwise the instance read back, which takes both
      // from the class, could not compare equal.
      empty.properties.emplace_back(f.name, value::null_of(f.type, f.is_array));
    }
    for (const instance* i : {&full, &empty}) {
      std::string written;
      write_instance(written, *i, c);
      // None of the sample texts contains this pair of characters, so a match can only come from
      // the writer's own markup.
      EXPECT_EQ(written.find("/>"), std::string::npos);
      xml_outcome back = parse_xml(written);
      ASSERT_EQ(back.fault, request_fault::none) << back.message;
      instance read;
      ASSERT_EQ(read_instance(back.root, ns, lookup(), read), cim_error::ok);
      // Compares the complete instance: class, namespace and properties must come back as they
      // were built.
      EXPECT_TRUE(read == *i);
      // Its name, with the keys of the class.
      std::string name;
      write_instance_name(name, path_of(*i, *c, ns));
      // Only the full instance of a class with keys has a name worth reading back. In the empty
      // one the keys are null, and a class without keys has none to write.
      if (i == &full && c->num_keys > 0) {
        xml_outcome n = parse_xml(name);
        ASSERT_EQ(n.fault, request_fault::none);
        object_path p;
        ASSERT_EQ(read_instance_path(n.root, ns, lookup(), p), cim_error::ok);
        EXPECT_TRUE(p == path_of(*i, *c, ns));
      }
    }
  }
  // Number of classes the provider library registers. Adding or removing a registration there
  // means changing this number, which keeps a class from dropping out unnoticed.
  EXPECT_EQ(served, 51u);
}

// Covers the extremes that the samples of the served classes do not reach, and texts that cannot
// be put into XML unchanged.
TEST(ResponseWriter, RealsAndTextsReadBackEqual) {
  // Among them are the smallest subnormal double, the largest finite one, negative zero, and an
  // integer above 2^53, where neighbouring doubles are 16 apart. Each needs enough digits in its
  // text to lead back to the same double.
  const std::vector<double> reals = {0.1, 1.0 / 3.0, 1e-300, 5e-324, 1.7976931348623157e308,
                                     -0.0, 123456789012345678.0};
  for (double x : reals) {
    value v = value::real_of(MI_REAL64, x);
    std::string text;
    write_value(text, v);
    xml_outcome doc = parse_xml("<P>" + text + "</P>");
    ASSERT_EQ(doc.fault, request_fault::none);
    value back;
    // The class lookup is left empty because a real value never refers to a class.
    ASSERT_EQ(read_value(doc.root, MI_REAL64, false, ns, {}, back), cim_error::ok) << text;
    // Negative zero compares equal to zero, so the comparison below would not notice a lost sign.
    EXPECT_EQ(std::signbit(back.r), std::signbit(x));
    EXPECT_EQ(back.r, x) << text;
  }
  // Texts XML cannot hold as they are still come out as a well-formed
  // document: bad UTF-8 and control characters become U+FFFD.
  struct row {
    std::string in, read_back;
  };
  // Each invalid byte becomes one U+FFFD, so ff fe gives two, and so does the overlong form c0 af.
  // The valid four-byte sequence passes unchanged. The row with the NUL gives its length, 12,
  // because a string built from the bare literal would stop at the NUL.
  const std::vector<row> texts = {
      {"a<b>&\"'", "a<b>&\"'"},
      {"line\r\nnext\ttab", "line\r\nnext\ttab"},
      {"bad \xff\xfe utf-8", "bad \xef\xbf\xbd\xef\xbf\xbd utf-8"},
      {std::string("nul \0 bell \x07", 12), "nul \xef\xbf\xbd bell \xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& t : texts) {
    // The same escaped text is used as an attribute and as element content, because the two places
    // have different needs: a quote would end the attribute, and a parser replaces raw tabs and
    // line breaks in an attribute with spaces.
    std::string out = "<P NAME=\"";
    append_escaped(out, t.in);
    out += "\">";
    append_escaped(out, t.in);
    out += "</P>";
    xml_outcome doc = parse_xml(out);
    ASSERT_EQ(doc.fault, request_fault::none) << out;
    EXPECT_EQ(doc.root.text, t.read_back);
    EXPECT_EQ(*doc.root.attribute("NAME"), t.read_back);
  }
  // The numeric code of invalid_class is 5. The description goes into an attribute, so its "<" has
  // to be escaped, and the empty ERROR element still gets an end tag.
  const std::string error = error_response("7", "GetClass", true, cim_error::invalid_class, "a<b");
  EXPECT_EQ(error.find("/>"), std::string::npos);
  EXPECT_NE(error.find("<ERROR CODE=\"5\" DESCRIPTION=\"a&lt;b\"></ERROR>"), std::string::npos);
}

TEST(Credentials, BasicAuthorizationMatchesOnlyTheExactCredential) {
  // The password contains a colon on purpose: only the first colon separates user and password, so
  // cutting at the last one would fail the matching rows.
  const credentials login{"admin", "s3cret:x"};
  struct row {
    const char* header;
    bool ok;
  };
  // base64 of admin:s3cret:x, admin:s3cret, admin:s3cret:xy, Admin:s3cret:x
  const std::vector<row> rows = {
      {"Basic YWRtaW46czNjcmV0Onk=", false}, {"Basic YWRtaW46czNjcmV0Ong=", true},
      {"basic YWRtaW46czNjcmV0Ong=", true},  {"Basic YWRtaW46czNjcmV0", false},
      {"Basic YWRtaW46czNjcmV0Onh5", false}, {"Basic QWRtaW46czNjcmV0Ong=", false},
      {"Bearer YWRtaW46czNjcmV0Ong=", false}, {"Basic YWRtaW46czNjcmV0Ong", false},
      {"Basic =YWRtaW46czNjcmV0Ong", false}, {"Basic", false},
  };
  for (const auto& r : rows) {
    // authorized() takes a pointer to the header's value, with null standing for a request that
    // has no such header. That case follows after the loop.
    const std::string h = r.header;
    EXPECT_EQ(authorized(&h, login), r.ok) << r.header;
  }
  EXPECT_FALSE(authorized(nullptr, login));
  // The trailing newline is dropped and the second colon stays in the password. The cases below
  // are refused: an empty user, a second line, and a text without a colon.
  auto c = parse_credentials("user:pa:ss\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "user");
  EXPECT_EQ(c->password, "pa:ss");
  EXPECT_FALSE(parse_credentials(":nobody\n"));
  EXPECT_FALSE(parse_credentials("a:b\nc:d\n"));
  EXPECT_FALSE(parse_credentials("no colon"));
}

// ---- the listener ----

struct reply {
  // Stays 0 when no response head arrived, which sets a closed or silent connection apart from any
  // real answer.
  int status = 0;
  header_list headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it
  // Measured from the call of read(), not from when the request was sent.
  std::chrono::milliseconds took{0};
  // Header names are compared without regard to case and the first match wins. The pointer refers
  // into this reply, so it must not outlive it.
  const std::string* header(std::string_view n) const {
    for (const auto& [k, v] : headers)
      if (equal_ignore_case(k, n)) return &v;
    return nullptr;
  }
};

// A blocking client on a single loopback connection. Bytes received beyond one response stay in
// buf_ for the next read(), which is what makes pipelined requests readable. It owns its socket
// and therefore cannot be copied.
class client {
 public:
  // connected_ is computed from fd_, so fd_ must stay declared before it: members are initialized
  // in order of declaration.
  explicit client(std::uint16_t port) : fd_(connect_loopback(port)), connected_(fd_ >= 0) {}
  ~client() {
    if (connected_) ::close(fd_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  bool connected() const { return connected_; }
  // send may take only part of the data, so the loop drops what was taken and goes on. With
  // MSG_NOSIGNAL, a connection the server has already closed makes this return false, where
  // SIGPIPE would otherwise end the test process.
  bool send_text(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads one response (bounded by the guard); status 0 when none came.
  // `trickle` is sent one byte each interval while waiting.
  reply read(std::string trickle = {}, std::chrono::milliseconds interval = 100ms) {
    reply r;
    const auto began = std::chrono::steady_clock::now();
    // Checked between polls, so a silent server costs about 20 seconds and not a hung test run.
    const auto guard = began + 20s;
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    bool have_head = false;
    while (std::chrono::steady_clock::now() < guard) {
      // Runs once per response: it splits off the head at the blank line and removes it from the
      // buffer together with the four bytes of the separator, so that buf_ starts with the body.
      if (!have_head && (end = buf_.find("\r\n\r\n")) != std::string::npos) {
        have_head = true;
        parse_head(buf_.substr(0, end), r);
        buf_.erase(0, end + 4);
        // Without a Content-Length the length stays 0, and the response ends with its head.
        if (const std::string* cl = r.header("Content-Length")) length = std::stoul(*cl);
      }
      // Takes exactly the announced length. With two responses in the buffer, the second one
      // remains there untouched.
      if (have_head && buf_.size() >= length) {
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      // The timeout doubles as the pace of the trickle: each poll that passes without an answer
      // sends one more byte. Once the trickle is used up, the wait becomes one second.
      const int n = poll(&p, 1, trickle.empty() ? 1000 : static_cast<int>(interval.count()));
      if (n == 0) {
        if (!trickle.empty()) {
          send_text(trickle.substr(0, 1));
          trickle.erase(0, 1);
        }
        continue;
      }
      char chunk[65536];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      // The connection ended before the response was complete. The status is still 0 if not even
      // the head had come.
      if (got <= 0) {
        r.closed = true;
        break;
      }
      buf_.append(chunk, static_cast<std::size_t>(got));
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    // Needed only when a whole response came, since the loop above stops at its last byte and so
    // does not see a close that follows it.
    if (r.status && !r.closed) r.closed = closed_soon();
    return r;
  }
  // Whether the server closes the connection (within the guard) with
  // nothing more sent.
  bool closed_soon() {
    // last_connection_ is null until a head has been read. The server must both announce "close"
    // and really close; for a kept connection the comparison fails first, so no time is spent
    // waiting.
    if (const std::string* c = last_connection_) return equal_ignore_case(*c, "close") && wait_eof();
    return false;
  }
  // True only for an orderly end of the stream within 20 seconds. A further byte or a reset gives
  // false, and such a byte is consumed, so call it only when no more data is expected.
  bool wait_eof() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    char b;
    return recv(fd_, &b, 1, 0) == 0;
  }

 private:
  void parse_head(const std::string& head, reply& r) {
    // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at offset 9.
    r.status = std::stoi(head.substr(9, 3));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", at + 2);
      // The last header line has no line end, because the head was cut off before the blank line.
      // In that case the line runs to the end of the string.
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const std::size_t colon = line.find(':');
      // Relies on the server writing "Name: value" with exactly one space, which the 2 skips
      // together with the colon.
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = next;
    }
    // Copied into the client because the reply is handed to the caller, while closed_soon() needs
    // the value afterwards. A missing header is stored as an empty string, which does not count as
    // "close".
    connection_ = r.header("Connection") ? *r.header("Connection") : "";
    last_connection_ = &connection_;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
  std::string connection_;
  const std::string* last_connection_ = nullptr;
};

// Must stay in step with the login that Listener::start() gives the service.
const char* const basic_auth = "Basic dTpwdw==";  // u:pw

// Builds a complete request with a matching Content-Length. The extra text is inserted as it is,
// so each header in it needs its own line end; passing an empty string sends the request without
// credentials.
std::string post(const std::string& body, const std::string& method, const std::string& object,
                 const std::string& extra = "Authorization: " + std::string(basic_auth) + "\r\n") {
  return "POST /cimom HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/xml; "
         "charset=\"utf-8\"\r\nCIMOperation: MethodCall\r\nCIMMethod: " +
         method + "\r\nCIMObject: " + object + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Builds an intrinsic call with one NAMESPACE element for each part of the name. Nothing is
// escaped, which lets a caller pass a character reference such as &#10; inside the namespace.
std::string imethod(const std::string& method, const std::string& name_space,
                    const std::string& params) {
  std::string nsx;
  std::size_t at = 0;
  // For "vlx/cimv2", 9 characters long, the first round takes 0 to 3 and the second 4 to 9; then
  // at becomes 10 and the loop ends. Because of the <=, an empty name still gives one empty
  // element.
  while (at <= name_space.size()) {
    std::size_t slash = name_space.find('/', at);
    if (slash == std::string::npos) slash = name_space.size();
    nsx += "<NAMESPACE NAME=\"" + name_space.substr(at, slash - at) + "\"/>";
    at = slash + 1;
  }
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?><CIM CIMVERSION=\"2.0\" "
         "DTDVERSION=\"2.0\"><MESSAGE ID=\"9\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL "
         "NAME=\"" +
         method + "\"><LOCALNAMESPACEPATH>" + nsx + "</LOCALNAMESPACEPATH>" + params +
         "</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

std::string class_param(const std::string& cls) {
  return "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"" + cls + "\"/></IPARAMVALUE>";
}

std::string valid_request() {
  return post(imethod("EnumerateInstances", ns, class_param("VLX_NubrimPort")),
              "EnumerateInstances", "vlx%2Fcimv2");
}

class Listener : public ProviderClasses {
 protected:
  // Builds a service over the shared harness and puts a real HTTP server in front of it. In a test
  // that calls this twice, the running server must be stopped first, because its callbacks reach
  // the service through service_, which is replaced here.
  void start(http_limits limits) {
    cim_service::options o;
    o.login = {"u", "pw"};
    o.host = "127.0.0.1";
    // Lines are logged while the server handles requests, which does not happen on the test's
    // thread, so the log is guarded by a mutex.
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(log_mutex_);
      log_ += line + "\n";
    };
    service_ = std::make_unique<cim_service>(*server_, o);
    // check judges a request and handle answers it. Both call the service through the fixture, so
    // the service has to exist before the server starts.
    http_ = std::make_unique<http_server>(
        limits, [this](const http_request& r) { return service_->check(r); },
        [this](const http_request& r) { return service_->handle(r); });
    std::string why;
    // Port 0 lets the system choose a free port, so tests do not collide; clients ask the server
    // for the number.
    ASSERT_TRUE(http_->listen("127.0.0.1", 0, why)) << why;
    http_->start();
  }
  // The server must stop before the members go: log_ and its mutex are declared last and so
  // destroyed first, and a request still running would write to them. The pointer is null when a
  // test ended before start().
  void TearDown() override {
    if (http_) http_->stop();
  }
  // A valid request on a new connection is answered at once.
  void expect_served() {
    client c(http_->port());
    ASSERT_TRUE(c.send_text(valid_request()));
    reply r = c.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<IRETURNVALUE>"), std::string::npos) << r.body;
  }
  std::string log() {
    std::lock_guard<std::mutex> hold(log_mutex_);
    return log_;
  }
  // Accepting and dropping connections happens on the server's side some time after the client's
  // call returns, so tests wait here for the count to settle. Gives up after 20 seconds.
  bool wait_connections(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (http_->connections() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // A short limit for a request and a long one for idling: slow requests are cut off quickly,
  // while quiet connections stay open for the length of a test. The other limits keep their
  // defaults.
  static http_limits quick() {
    http_limits l;
    l.request_time = 300ms;
    l.idle_time = 20s;
    return l;
  }
  std::unique_ptr<cim_service> service_;
  std::unique_ptr<http_server> http_;
  std::mutex log_mutex_;
  std::string log_;
};

// Returns the code as text, or an empty string when the body has no ERROR element, so tables can
// write "" for success.
std::string error_code(const std::string& body) {
  const std::size_t at = body.find("<ERROR CODE=\"");
  if (at == std::string::npos) return "";
  // 13 is the length of the searched text including its opening quote. For CODE="17" the cut runs
  // from there to the closing quote and gives "17".
  return body.substr(at + 13, body.find('"', at + 13) - at - 13);
}

// Every row gets a connection of its own, and after each one a valid request on another connection
// must still be served.
TEST_F(Listener, BadInputGetsItsAnswerAndTheServerGoesOn) {
  start(quick());
  // Three of the four keys of the class. port_path adds DeviceID to complete the name, while the
  // missing-key row uses these three alone.
  const std::string port_keys =
      "<KEYBINDING NAME=\"CreationClassName\"><KEYVALUE>VLX_NubrimPort</KEYVALUE></KEYBINDING>"
      "<KEYBINDING NAME=\"SystemCreationClassName\"><KEYVALUE>S</KEYVALUE></KEYBINDING>"
      "<KEYBINDING NAME=\"SystemName\"><KEYVALUE>h</KEYVALUE></KEYBINDING>";
  const std::string port_path = "<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\">" + port_keys +
                                "<KEYBINDING NAME=\"DeviceID\"><KEYVALUE>x</KEYVALUE></KEYBINDING>"
                                "</INSTANCENAME>";
  auto method = [&](const std::string& name, const std::string& params) {
    return "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"3\" "
           "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL NAME=\"" +
           name +
           "\"><LOCALINSTANCEPATH><LOCALNAMESPACEPATH><NAMESPACE NAME=\"vlx\"/><NAMESPACE "
           "NAME=\"cimv2\"/></LOCALNAMESPACEPATH>" +
           port_path + "</LOCALINSTANCEPATH>" + params + "</METHODCALL></SIMPLEREQ></MESSAGE></CIM>";
  };
  const std::string valid_body = imethod("EnumerateInstances", ns, class_param("VLX_NubrimPort"));
  const std::string object = "vlx%2Fcimv2";
  // Names the class without any keys, which is accepted for a method call even though the body
  // names a full instance.
  const std::string port_object = "vlx%2Fcimv2%3AVLX_NubrimPort";
  struct row {
    const char* name;
    std::string request;
    int status;
    const char* cim_error_header;  // HTTP 400's CIMError
    const char* cim_code;          // the ERROR of a 200
    // Expected where the body is not read or its end is not given: a length that is too large, a
    // chunked body, a missing length, a broken header line. After the other errors the connection
    // stays usable.
    bool closes;
  };
  // Faults in the XML or between headers and body are answered with HTTP 400, while errors of the
  // operation itself come as an ERROR inside a 200. In the row with the line break, &#10; in the
  // body and %0A in the header decode to the same character, so the request passes the header
  // check and reaches the log. 34603008 is 33 times 1048576; no body follows, so the answer must
  // come from the header alone.
  const std::vector<row> rows = {
      {"truncated XML", post(valid_body.substr(0, valid_body.size() / 2), "EnumerateInstances", object),
       400, "request-not-well-formed", "", false},
      {"not UTF-8", post(replaced(valid_body, "VLX_NubrimPort", "VLX_\xc3\x28"), "EnumerateInstances", object),
       400, "request-not-well-formed", "", false},
      {"a DOCTYPE with an entity",
       post("<?xml version=\"1.0\"?><!DOCTYPE CIM [<!ENTITY x \"y\">]><CIM>&x;</CIM>",
            "EnumerateInstances", object),
       400, "request-not-valid", "", false},
      {"100-deep nesting", post(nested(100), "EnumerateInstances", object), 400,
       "request-not-valid", "", false},
      {"an unknown namespace",
       post(imethod("EnumerateInstances", "no/where", class_param("VLX_NubrimPort")),
            "EnumerateInstances", "no%2Fwhere"),
       200, "", "3", false},
      {"a namespace that would break the log's lines",
       post(imethod("EnumerateInstances", "vlx&#10;forged line", class_param("VLX_NubrimPort")),
            "EnumerateInstances", "vlx%0Aforged%20line"),
       200, "", "3", false},
      {"an unknown class",
       post(imethod("EnumerateInstances", ns, class_param("VLX_Nothing")), "EnumerateInstances", object),
       200, "", "5", false},
      {"GetClass of an unknown class",
       post(imethod("GetClass", ns, class_param("VLX_Nothing")), "GetClass", object), 200, "", "5",
       false},
      {"a parameter of the wrong type",
       post(method("FormatSize", "<PARAMVALUE NAME=\"Mode\"><VALUE>one</VALUE></PARAMVALUE>"),
            "FormatSize", port_object),
       200, "", "4", false},
      {"an unknown parameter",
       post(method("FormatSize", "<PARAMVALUE NAME=\"Speed\"><VALUE>1</VALUE></PARAMVALUE>"),
            "FormatSize", port_object),
       200, "", "4", false},
      {"an unknown method", post(method("BroadcastReset", ""), "BroadcastReset", port_object), 200,
       "", "17", false},
      {"a missing key",
       post(imethod("GetInstance", ns,
                    "<IPARAMVALUE NAME=\"InstanceName\"><INSTANCENAME CLASSNAME=\"VLX_NubrimPort\">" +
                        port_keys + "</INSTANCENAME></IPARAMVALUE>"),
            "GetInstance", object),
       200, "", "4", false},
      {"an unsupported intrinsic method",
       post(imethod("ExecQuery", ns, ""), "ExecQuery", object), 200, "", "7", false},
      {"an unknown intrinsic parameter",
       post(imethod("GetClass", ns, class_param("VLX_NubrimPort") +
                                        "<IPARAMVALUE NAME=\"Depth\"><VALUE>1</VALUE></IPARAMVALUE>"),
            "GetClass", object),
       200, "", "4", false},
      {"a header mismatch", post(valid_body, "GetClass", object), 400, "header-mismatch", "", false},
      {"a 33 MiB Content-Length",
       "POST /cimom HTTP/1.1\r\nAuthorization: " + std::string(basic_auth) +
           "\r\nCIMOperation: MethodCall\r\nContent-Length: 34603008\r\n\r\n",
       413, "", "", true},
      {"a chunked request",
       "POST /cimom HTTP/1.1\r\nAuthorization: " + std::string(basic_auth) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       501, "", "", true},
      {"no password", post(valid_body, "EnumerateInstances", object, ""), 401, "", "", false},
      {"a wrong password",
       post(valid_body, "EnumerateInstances", object, "Authorization: Basic dTpwdXc=\r\n"), 401, "",
       "", false},
      {"a GET", "GET /cimom HTTP/1.1\r\nAuthorization: " + std::string(basic_auth) + "\r\n\r\n", 405,
       "", "", false},
      {"another path",
       replaced(valid_request(), "POST /cimom ", "POST /../../etc/passwd "), 404, "", "", false},
      {"a header line without a colon", "POST /cimom HTTP/1.1\r\nbroken\r\n\r\n", 400, "", "", true},
      {"a POST without a length", "POST /cimom HTTP/1.1\r\nAuthorization: " + std::string(basic_auth) + "\r\n\r\n",
       411, "", "", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    client c(http_->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_text(r.request));
    reply got = c.read();
    EXPECT_EQ(got.status, r.status) << got.body;
    // Well under the 20 seconds read() would wait, so an answer that only comes after a long stall
    // fails.
    EXPECT_LT(got.took, 10s);
    EXPECT_EQ(got.body.find("/>"), std::string::npos);
    // An empty string in the row means there is nothing to check; the test looks at its first
    // character.
    if (*r.cim_error_header) {
      ASSERT_NE(got.header("CIMError"), nullptr);
      EXPECT_EQ(*got.header("CIMError"), r.cim_error_header);
    }
    if (*r.cim_code) {
      EXPECT_EQ(error_code(got.body), r.cim_code) << got.body;
    }
    if (r.status == 401) {
      ASSERT_NE(got.header("WWW-Authenticate"), nullptr);
      EXPECT_EQ(*got.header("WWW-Authenticate"), "Basic realm=\"vlx-cimserver\"");
    }
    EXPECT_EQ(got.closed, r.closes);
    // Runs while the client of this row is still connected, so a connection left over from bad
    // input must not block others.
    expect_served();
  }
  // Refused logins were noted with the peer only, and never reached the
  // provider; no credential is ever written.
  const std::string text = log();
  EXPECT_NE(text.find("authentication failed from 127.0.0.1\n"), std::string::npos);
  // Both Authorization values sent above begin with these four characters, so the search finds
  // either of them. This and the next two checks cover the whole log, so an unrelated line
  // containing "pw" would fail them too.
  EXPECT_EQ(text.find("dTpw"), std::string::npos);
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("puw"), std::string::npos);
  // The line break from the namespace must not start a line of its own; it is written as a
  // question mark.
  EXPECT_EQ(text.find("\nforged line"), std::string::npos);
  EXPECT_NE(text.find("EnumerateInstances vlx?forged line\n"), std::string::npos);
}

TEST_F(Listener, RequestsThatOutstayTheirTimeAreRefused) {
  start(quick());
  // Headers that trickle in a byte at a time do not keep the request open.
  {
    client c(http_->port());
    const std::string request = valid_request();
    // Sends only "POST /cimo". read() then adds one byte every 50 ms, so about six more arrive
    // before the 300 ms limit. The limit must therefore cover the whole request and not restart
    // with each byte.
    ASSERT_TRUE(c.send_text(request.substr(0, 10)));
    reply got = c.read(request.substr(10), 50ms);
    EXPECT_EQ(got.status, 408);
    EXPECT_TRUE(got.closed);
    // Somewhat below the limit of 300 ms, because the server's clock is already running when
    // read() starts its own.
    EXPECT_GE(got.took, 250ms);
    EXPECT_LT(got.took, 10s);
  }
  // A body that does not come.
  {
    client c(http_->port());
    const std::string request = valid_request();
    // Holds back the last 20 bytes that Content-Length has promised, so the server has complete
    // headers and waits for the rest of the body.
    ASSERT_TRUE(c.send_text(request.substr(0, request.size() - 20)));
    reply got = c.read();
    EXPECT_EQ(got.status, 408);
    EXPECT_TRUE(got.closed);
  }
  expect_served();
}

TEST_F(Listener, KeepAliveIdleCloseAndTheConnectionLimit) {
  http_limits limits = quick();
  limits.idle_time = 200ms;
  start(limits);
  // Two requests on one connection, the second one pipelined.
  {
    client c(http_->port());
    ASSERT_TRUE(c.send_text(valid_request() + valid_request()));
    // The two reads run in this order, so a is the answer to the first request. Bytes of the
    // second response that arrive with the first wait in the client's buffer.
    reply a = c.read(), b = c.read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(*a.header("Connection"), "keep-alive");
    // Then idle: the server closes it.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.wait_eof());
    // Below the idle limit of 200 ms, because the idle time started when the server finished the
    // second response, before the clock was read here.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
  }
  ASSERT_TRUE(wait_connections(0));
  // Requests one after the other on one connection are not held back by
  // the client's delayed acknowledgements (some 40 ms each when a response
  // goes out in two writes).
  {
    client c(http_->port());
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {
      ASSERT_TRUE(c.send_text(valid_request()));
      ASSERT_EQ(c.read().status, 200);
    }
    // 25 requests at 40 ms each make one second, so a single delay of that size per request is
    // enough to fail.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 25 * 40ms);
  }
  // Has to come before start(), which replaces the service that the running server's callbacks
  // use.
  http_->stop();

  // Back to the idle limit of 20 seconds; with 200 ms the first held connections could be closed
  // before the last ones are open.
  start(quick());
  std::vector<std::unique_ptr<client>> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(std::make_unique<client>(http_->port()));
    ASSERT_TRUE(held.back()->connected());
  }
  // A connect succeeds as soon as the system has queued the connection. Only the server's own
  // count shows that all 64 places are taken, which the next client depends on.
  ASSERT_TRUE(wait_connections(64));
  {
    client extra(http_->port());
    ASSERT_TRUE(extra.send_text(valid_request()));
    // The client beyond the limit gets a proper answer and then the close, not just a dropped
    // connection.
    reply got = extra.read();
    EXPECT_EQ(got.status, 503);
    EXPECT_TRUE(got.closed);
  }
  // The held connections still work, and once they go others are served.
  ASSERT_TRUE(held.front()->send_text(valid_request()));
  EXPECT_EQ(held.front()->read().status, 200);
  // Destroying the clients closes their sockets. The wait that follows lets the server notice,
  // since a new client could otherwise still be refused.
  held.clear();
  ASSERT_TRUE(wait_connections(0));
  expect_served();
}

TEST_F(Listener, ClientsAtOnceShareTheServiceAndTheHarness) {
  start(quick());
  // Each client's classes are new to the service's cache when it starts.
  const std::vector<std::string> classes = {"VLX_NubrimPort", "VLX_NubrimModule", "CIM_ConcreteJob",
                                            "VLX_ComputerSystem", "VLX_SoftwareInstallationService",
                                            "VLX_DiagnosticCompletionRecord"};
  // Atomic because all client threads add to it. Failures are counted this way and checked once on
  // the test's thread after the joins.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    // The loop variable is captured by value because it changes while the thread runs. Everything
    // else is taken by reference and outlives the threads, which are joined below.
    clients.emplace_back([&, t] {
      client c(http_->port());
      for (int i = 0; i < 10; ++i) {
        // Client t starts at class t, so the six first requests name six different classes. Client
        // 4 in round 3 takes index 7 % 6 = 1, VLX_NubrimModule.
        const std::string& cls = classes[std::size_t(t + i) % classes.size()];
        const std::string method = i % 2 ? "GetClass" : "EnumerateInstances";
        // The result is not checked here: a failed send leads to a reply without status 200, which
        // is then missing from the total.
        c.send_text(post(imethod(method, ns, class_param(cls)), method, "vlx%2Fcimv2"));
        reply r = c.read();
        if (r.status == 200 && error_code(r.body).empty()) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  // Six clients with ten requests each.
  EXPECT_EQ(answered.load(), 60);
}

TEST_F(Listener, EveryOperationAnswersWithoutSelfClosingElements) {
  start(quick());
  const std::string object = "vlx%2Fcimv2";
  const std::string port_name =
      "<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\"><KEYBINDING NAME=\"CreationClassName\"><KEYVALUE>"
      "VLX_NubrimPort</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"SystemCreationClassName\"><KEYVALUE>"
      "VLX_ComputerSystem</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"SystemName\"><KEYVALUE>h</"
      "KEYVALUE></KEYBINDING><KEYBINDING NAME=\"DeviceID\"><KEYVALUE>x</KEYVALUE></KEYBINDING></"
      "INSTANCENAME>";
  const std::string object_name = "<IPARAMVALUE NAME=\"ObjectName\">" + port_name + "</IPARAMVALUE>";
  // The code is the expected ERROR code, empty for success. Operations that fail with a CIM error
  // are answered with HTTP 200 as well.
  struct row {
    std::string method, params, code;
  };
  // What the provider's core answers so far: no instances, and the kit's
  // fallback of GetInstance over the enumeration finds none.
  const std::vector<row> rows = {
      {"EnumerateInstances", class_param("VLX_NubrimPort"), ""},
      {"EnumerateInstanceNames", class_param("VLX_NubrimPort"), ""},
      {"EnumerateClassNames", "<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>TRUE</VALUE></IPARAMVALUE>", ""},
      {"GetClass", class_param("VLX_NubrimPort"), ""},
      {"GetInstance", "<IPARAMVALUE NAME=\"InstanceName\">" + port_name + "</IPARAMVALUE>", "6"},
      {"Associators", object_name, ""},
      {"AssociatorNames", object_name, ""},
      {"References", object_name, ""},
      {"ReferenceNames", object_name, ""},
      {"DeleteInstance", "<IPARAMVALUE NAME=\"InstanceName\">" + port_name + "</IPARAMVALUE>", "7"},
      {"CreateInstance",
       "<IPARAMVALUE NAME=\"NewInstance\"><INSTANCE CLASSNAME=\"CIM_ConcreteJob\"><PROPERTY "
       "NAME=\"InstanceID\" TYPE=\"string\"><VALUE>j</VALUE></PROPERTY></INSTANCE></IPARAMVALUE>",
       "7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    client c(http_->port());
    ASSERT_TRUE(c.send_text(post(imethod(r.method, ns, r.params), r.method, object)));
    reply got = c.read();
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(*got.header("CIMOperation"), "MethodResponse");
    EXPECT_EQ(error_code(got.body), r.code) << got.body;
    EXPECT_EQ(got.body.find("/>"), std::string::npos);
    // Parsing the whole body shows that error answers are well-formed documents too.
    xml_outcome doc = parse_xml(got.body);
    EXPECT_EQ(doc.fault, request_fault::none) << got.body;
  }
}

// A provider whose enumeration fails answers with its error alone (no
// instance it delivered before failing goes out); a method's failing
// statuses become their CIM errors.
TEST(FailingProvider, FailuresReachTheClientAsTheirErrors) {
  harness h;
  ASSERT_EQ(h.load(VLX_TOY_PROVIDER, {"toy/cimv2"}), cim_error::ok) << h.load_message();
  // Looks up the toy library's own control functions. The library must be loaded by then, and the
  // pointers must not be used after the unload at the end.
  auto script = reinterpret_cast<void (*)(const char*, int32_t)>(dlsym(h.library(), "toy_script"));
  auto reset = reinterpret_cast<void (*)()>(dlsym(h.library(), "toy_reset_script"));
  ASSERT_TRUE(script && reset);
  cim_service::options o;
  o.login = {"u", "pw"};
  cim_service service(h, o);
  // Hands the request straight to the service without a listener, so neither the connection nor
  // the password check of the HTTP server takes part; that is why no Authorization header is set.
  auto enumerate = [&] {
    http_request r;
    r.method = "POST";
    r.target = "/cimom";
    r.headers = {{"CIMOperation", "MethodCall"}, {"CIMMethod", "EnumerateInstances"},
                 {"CIMObject", "toy/cimv2"}};
    r.body = imethod("EnumerateInstances", "toy/cimv2", class_param("TOY_Widget"));
    return service.handle(r);
  };
  http_response ok = enumerate();
  // Shows that the provider does deliver instances when left alone, which gives the check for
  // their absence below its meaning.
  EXPECT_NE(ok.body.find("<VALUE.NAMEDINSTANCE>"), std::string::npos) << ok.body;
  script("enum", 70);  // the kit's ENUM_INSTANCES_FAILED
  http_response failed = enumerate();
  // A scripted status stays in force until it is reset or replaced, so it is cleared before the
  // method calls.
  reset();
  EXPECT_EQ(error_code(failed.body), "1") << failed.body;
  // The search is case-sensitive: it finds INSTANCE and VALUE.NAMEDINSTANCE elements but not the
  // method name EnumerateInstances.
  EXPECT_EQ(failed.body.find("INSTANCE"), std::string::npos) << failed.body;

  // The statuses of a method reach the client as their CIM errors.
  struct row {
    int32_t status;
    const char* code;
  };
  // Status 0 is a successful call. The others are provider statuses and the CIM code each must
  // turn into, for example 131 into 7.
  const std::vector<row> rows = {{0, ""}, {130, "1"}, {131, "7"}, {132, "2"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    script("method", r.status);
    http_request req;
    req.method = "POST";
    req.target = "/cimom";
    // Decodes to toy/cimv2:TOY_Widget.Name="alpha",Slot=1, the same class and keys that the body
    // gives.
    req.headers = {{"CIMOperation", "MethodCall"}, {"CIMMethod", "Configure"},
                   {"CIMObject", "toy%2Fcimv2%3ATOY_Widget.Name%3D%22alpha%22,Slot%3D1"}};
    req.body =
        "<?xml version=\"1.0\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\"><MESSAGE ID=\"5\" "
        "PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL NAME=\"Configure\"><LOCALINSTANCEPATH>"
        "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"toy\"/><NAMESPACE NAME=\"cimv2\"/>"
        "</LOCALNAMESPACEPATH><INSTANCENAME CLASSNAME=\"TOY_Widget\"><KEYBINDING NAME=\"Name\">"
        "<KEYVALUE>alpha</KEYVALUE></KEYBINDING><KEYBINDING NAME=\"Slot\"><KEYVALUE>1</KEYVALUE>"
        "</KEYBINDING></INSTANCENAME></LOCALINSTANCEPATH><PARAMVALUE NAME=\"Mode\"><VALUE>2"
        "</VALUE></PARAMVALUE></METHODCALL></SIMPLEREQ></MESSAGE></CIM>";
    const http_response got = service.handle(req);
    EXPECT_EQ(error_code(got.body), r.code) << got.body;
    // An empty code marks the successful row, the only one where a return value is expected in the
    // reply.
    if (!*r.code) {
      EXPECT_NE(got.body.find("<RETURNVALUE PARAMTYPE=\"uint32\"><VALUE>4</VALUE>"),
                std::string::npos)
          << got.body;
    }
  }
  // Calls into the library, so it has to come before the unload.
  reset();
  EXPECT_EQ(h.unload(), unload_result::unloaded);
}

}  // namespace
}  // namespace cimserver::cimxml
