// Writes the seed corpora of fuzz/corpus/ with the project's own writers, so
// that every target starts from inputs that pass all of its reader's checks:
//   vlx_fuzz_seeds <corpus directory>
// Each reader's seeds go to <corpus directory>/<reader>/, one file a seed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent_conduit/AgentOrders.pb.h"
#include "agent_orders.h"
#include "card/mid_gen.h"
#include "common/AgentPayload.pb.h"
#include "common/ObjectUpdate.pb.h"
#include "common/OnDemandData.pb.h"
#include "card/old_mid_gen.h"
#include "cimserver/values.h"
#include "attach_patch.h"
#include "ebmap_rig.h"
#include "ftl/vlx_checkpoint.h"
#include "ftl/vlx_log.h"
#include "ftl/vlx_log_format.h"
#include "lrbtree_rig.h"
#include "media_patch.h"
#include "vlx/uvxc.h"
#include "vlx_mgmt/common/crypto/vlx_crypto.h"
#include "vlx_mgmt/common/crypto/vlx_shared_keys.h"
#include "vortel_ioctl.h"
#include "zip_builder.h"

namespace {

std::string g_root;

std::string dir_of(const std::string& reader) {
  const std::string d = g_root + "/" + reader;
  mkdir(d.c_str(), 0755);
  return d;
}

void put(const std::string& reader, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir_of(reader) + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write seed %s/%s\n", reader.c_str(), name.c_str());
    std::exit(1);
  }
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Firmware archives as the library's tests build them: an INFO naming one
// image per part type, deflated and stored entries, a general section.
void firmware_archives() {
  const std::string info =
      "[general]\nname = seed\n"
      "[abc]\nfile = ctl_7.1.17.116660.bin\nversion = 7.1.17\n"
      "avrfile = smp_2.0.3.bin\navrversion = 2.0.3\n"
      "optromfile = rom.bin\noptromversion = 1.2.3.4\n"
      "[ab*]\ndpfile = dp.bin\nversion = 9\n";
  const std::vector<std::vector<zip_builder::entry>> archives = {
      {{"INFO", info},
       {"ctl_7.1.17.116660.bin", std::string(96, 'c')},
       {"smp_2.0.3.bin", "smp image"},
       {"rom.bin", std::string(40, 'r')},
       {"dp.bin", "dp"}},
      {{"INFO", "[xyz]\nfile = stored.bin\nversion = 1.0.0\n"},
       {"stored.bin", "raw", true, zip_builder::crc_of("raw"), 3}},
  };
  const std::string tmp = g_root + "/.seed.zip";
  int n = 0;
  for (const auto& a : archives) {
    std::remove(tmp.c_str());
    zip_builder::write(tmp, a);
    const std::string bytes = slurp(tmp);
    put("nzr_archive", "archive" + std::to_string(n), bytes);
    put("firmware_download_check", "archive" + std::to_string(n), bytes);
    ++n;
  }
  std::remove(tmp.c_str());
  put("nzr_archive", "info_text", info);
}

// The provider's update-interval settings, with a comment, blanks, quotes
// and a value of every getter's kind.
void ini_settings() {
  put("ini_settings", "intervals",
      "; update intervals in seconds\n"
      "[host]\nhost_dynamic_data = 60\nhost_static_data=0\n\n"
      "[mzl]\nnbm = 5 ; five\nadapter = \"15\"\nratio = 0.25\nenabled = yes\n");
}

// CIM-XML requests as Debian's CIM client sends them: the CIMMethod and
// CIMObject headers on the first two lines, then the body.
void cimxml_requests() {
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
                           "<CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">\n"
                           "<MESSAGE ID=\"4711\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ>";
  const std::string tail = "</SIMPLEREQ>\n</MESSAGE></CIM>\n";
  const std::string ns = "<LOCALNAMESPACEPATH><NAMESPACE NAME=\"vlx\"></NAMESPACE>"
                         "<NAMESPACE NAME=\"cimv2\"></NAMESPACE></LOCALNAMESPACEPATH>";
  put("cimxml_request", "enumerate",
      "EnumerateInstances\nvlx%2Fcimv2\n" + head + "<IMETHODCALL NAME=\"EnumerateInstances\">" + ns +
          "<IPARAMVALUE NAME=\"ClassName\"><CLASSNAME NAME=\"VLX_NubrimPort\"/></IPARAMVALUE>"
          "<IPARAMVALUE NAME=\"DeepInheritance\"><VALUE>TRUE</VALUE></IPARAMVALUE>"
          "</IMETHODCALL>" + tail);
  put("cimxml_request", "method",
      "FormatSize\nvlx%2Fcimv2%3AVLX_NubrimPort.DeviceID%3D%22vxa0%22\n" + head +
          "<METHODCALL NAME=\"FormatSize\"><LOCALINSTANCEPATH>" + ns +
          "<INSTANCENAME CLASSNAME=\"VLX_NubrimPort\"><KEYBINDING NAME=\"DeviceID\">"
          "<KEYVALUE VALUETYPE=\"string\">vxa0</KEYVALUE></KEYBINDING></INSTANCENAME>"
          "</LOCALINSTANCEPATH><PARAMVALUE NAME=\"Mode\"><VALUE>1</VALUE></PARAMVALUE>"
          "<PARAMVALUE NAME=\"Data\"><VALUE.ARRAY><VALUE>8</VALUE><VALUE>1</VALUE></VALUE.ARRAY>"
          "</PARAMVALUE></METHODCALL>" + tail);
  put("cimxml_request", "class_method",
      "UpdateFirmwareDirectory\nvlx%2Fcimv2%3AVLX_SoftwareInstallationService\n" + head +
          "<METHODCALL NAME=\"UpdateFirmwareDirectory\"><LOCALCLASSPATH>" + ns +
          "<CLASSNAME NAME=\"VLX_SoftwareInstallationService\"/></LOCALCLASSPATH>"
          "<PARAMVALUE NAME=\"FirmwareDir\"><VALUE>/tmp/fw &amp; more</VALUE></PARAMVALUE>"
          "</METHODCALL>" + tail);
}

// Scripts of the interop namespace as a subscribing console runs them: a
// filter, a destination and a subscription, alerts raised, deletes, and
// one that starts from a saved state file.
void cim_interop_scripts() {
  put("cim_interop", "subscribe",
      "F\tmajor\tWQL\tSELECT * FROM VLX_AlertIndication WHERE PerceivedSeverity >= 5\n"
      "D\tl\thttp://127.0.0.1:5990/listener\t\x02\n"
      "S\tmajor\tl\t\x02\n"
      "I5 hot\n"
      "Iwarm\n"
      "X\tF\tmajor\n"
      "X\tS\tmajor\tl\n"
      "X\tF\tmajor\n");
  put("cim_interop", "queries",
      "Q\tDMTF:CQL\tSELECT * FROM CIM_AlertIndication WHERE (PerceivedSeverity > 3 OR "
      "MessageID = 'VLX_0008') AND PerceivedSeverity <> 7\n"
      "Q\tWQL\tSELECT * FROM A WHERE X = 'it''s' OR Y <= -12\n"
      "F\tbad\tWQL\tSELECT Name FROM VLX_AlertIndication\n"
      "D\tfar\thttp://192.0.2.1:5990/\n"
      "D\tv6\thttp://[::1]:5990/x\t\x03\n");
  put("cim_interop", "state",
      "vlx-cimserver interop state 1\n"
      "CIM_IndicationFilter\tSystemCreationClassName=sCIM_ComputerSystem\tSystemName=shost\t"
      "CreationClassName=sCIM_IndicationFilter\tName=sf1\tQuery=sSELECT * FROM "
      "VLX_AlertIndication WHERE PerceivedSeverity >%3d 5\tQueryLanguage=sWQL\n"
      "CIM_ListenerDestinationCIMXML\tSystemCreationClassName=sCIM_ComputerSystem\t"
      "SystemName=shost\tCreationClassName=sCIM_ListenerDestinationCIMXML\tName=sd1\t"
      "Destination=shttp://127.0.0.1:9/x\tPersistenceType=u2\n"
      "CIM_IndicationSubscription\tFilter=rCIM_IndicationFilter.SystemCreationClassName%3d"
      "\"CIM_ComputerSystem\"%2cSystemName%3d\"host\"%2cCreationClassName%3d"
      "\"CIM_IndicationFilter\"%2cName%3d\"f1\"\tHandler=rCIM_ListenerDestinationCIMXML."
      "SystemCreationClassName%3d\"CIM_ComputerSystem\"%2cSystemName%3d\"host\"%2c"
      "CreationClassName%3d\"CIM_ListenerDestinationCIMXML\"%2cName%3d\"d1\"\n"
      "\n"
      "I6 hot\n"
      "X\tS\tf1\td1\n");
}

// Model paths as the test CIM server prints them: string and numeric keys,
// quoting, a boolean, a real and a reference key.
void model_paths() {
  using cimserver::value;
  const cimserver::object_path widget{
      "", "TOY_Widget", {{"Name", value::string("alpha")}, {"Slot", value::unsigned_of(MI_UINT32, 1)}}};
  const cimserver::object_path odd{
      "", "TOY_Widget", {{"Name", value::string("a\"b\\c,d")}, {"Slot", value::unsigned_of(MI_UINT32, 7)}}};
  const cimserver::object_path mixed{"", "TOY_Keyed",
                                     {{"On", value::boolean(true)},
                                      {"Delta", value::signed_of(MI_SINT64, -5)},
                                      {"Ratio", value::real_of(MI_REAL64, 0.25)},
                                      {"Owner", value::reference(widget)}}};
  put("cim_model_path", "widget", *cimserver::print_model_path(widget));
  put("cim_model_path", "quoted", *cimserver::print_model_path(odd));
  put("cim_model_path", "mixed", *cimserver::print_model_path(mixed));
}

// A driver's answers to the configuration requests: the size record, the
// keys, then each entry, like the driver's table (an integer, a list and a
// text parameter changed from their defaults, one left alone, a read-only
// one and one that is no module parameter).
void options_file() {
  struct row {
    const char* key;
    const char* name;
    uint32_t type;
    uint32_t read_only;
    uint32_t def, cur;
    const char* def_text;
    const char* cur_text;
    std::vector<uint32_t> list;
  };
  const std::vector<row> rows = {
      {"VLX_AUTO_ATTACH", "auto_attach", VORTEL_CONFIG_INT, 0, 1, uint32_t(-1), "", "", {}},
      {"VLX_QUEUE_DEPTH", "scsi_queue_depth", VORTEL_CONFIG_INT_ALT, 0, 32, 32, "", "", {}},
      {"VLX_PREALLOCATE_MEMORY", "preallocate_memory", VORTEL_CONFIG_LIST, 0, 0, 0, "", "", {5, 17}},
      {"VLX_LABEL", "label", VORTEL_CONFIG_TEXT, 0, 0, 0, "none", "fast", {}},
      {"VLX_FIXED", "fixed", VORTEL_CONFIG_INT, 1, 0, 3, "", "", {}},
      {"VLX_INTERNAL", "", VORTEL_CONFIG_INT, 0, 0, 4, "", "", {}},
  };
  std::string bytes;
  const vortel_config_size_arg size{uint32_t(rows.size()), uint32_t(rows.size() * VORTEL_CONFIG_KEY_BYTES)};
  bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
  std::string keys(size.bytes, '\0');
  size_t at = 0;
  for (const auto& r : rows) {
    std::memcpy(&keys[at], r.key, std::strlen(r.key));
    at += std::strlen(r.key) + 1;
  }
  bytes += keys;
  for (const auto& r : rows) {
    uvxc_config_entry e{};
    std::snprintf(e.name, sizeof e.name, "%s", r.name);
    e.read_only = r.read_only;
    e.type = r.type;
    if (r.type == VORTEL_CONFIG_TEXT) {
      std::snprintf(e.default_value.text, sizeof e.default_value.text, "%s", r.def_text);
      std::snprintf(e.current.text, sizeof e.current.text, "%s", r.cur_text);
    } else if (r.type == VORTEL_CONFIG_LIST) {
      e.current.list.count = uint32_t(r.list.size());
      for (size_t i = 0; i < r.list.size(); ++i) e.current.list.values[i] = r.list[i];
    } else {
      e.default_value.integer = r.def;
      e.current.integer = r.cur;
    }
    bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
  }
  put("options_file", "table", bytes);
}

// Manufacturing information of every board class the card model makes, in
// the sectioned form (with the optional items and the Power section on some)
// and in the older stored layout that the load converts.
void mid_records() {
  const uint16_t classes[] = {1, 2, 3, 4, 6, 7, 9, 14};
  for (uint16_t cls : classes) {
    card::mid::CardDescription d;
    d.board_class = cls;
    d.board_serial = "1000" + std::to_string(cls);
    if (cls % 2) {
      d.min_driver_version = "3.2.14";
      d.min_fan_rpm = 1800;
      d.sensor_address = 0x9A;
      d.external_power_override = true;
      d.eq_blob_1 = {1, 2, 3, 4, 5};
      d.nand_module_mask = 0x3;
      d.aging_factor = 2000;
    }
    const card::mid::Image img = card::mid::encode(card::mid::describe(d));
    put("mid_record", "class" + std::to_string(cls), std::string(img.begin(), img.end()));
  }
  const char* parts[] = {"400120-01-02", "400213-01-02", "400322-01-02", "400623-01-02", "400931-01-02"};
  for (const char* part : parts) {
    card::oldmid::Board b;
    b.serial = 0x123456;
    b.part = part;
    card::oldmid::Config c;
    c.v1 = 1200000;
    c.life = 1825;
    const card::oldmid::Image img = card::oldmid::encode(
        {{card::oldmid::board(b)}, {card::oldmid::name("Kelvane", "KV1200")}, {card::oldmid::config(c)},
         {card::oldmid::keyvalue("min_driver", "3.2.14")}});
    put("mid_record", std::string("old_") + part, std::string(img.begin(), img.end()));
  }
}

// Range trees as the tree saves them: one leaf of a few runs, and several
// leaves under an index root; each block trimmed of its trailing zeros.
std::string g_tree;
int dump_block(vlx_mblk_cache *, vlx_mblk *b, void *) {
  const uint64_t n = vlx_mblk_number(b);
  const uint8_t selector = n == lrbtree_rig::kRootRec ? 0 : uint8_t(n - lrbtree_rig::kLow);
  const auto *d = static_cast<const uint8_t *>(vlx_mblk_data(b));
  size_t len = VLX_MBLK_SIZE;
  while (len > 0 && d[len - 1] == 0) --len;
  g_tree += char(selector);
  g_tree += char(len & 0xFF);
  g_tree += char(len >> 8);
  g_tree.append(reinterpret_cast<const char *>(d), len);
  return 0;
}

void range_trees() {
  lrbtree_rig::rig r;
  if (!lrbtree_rig::start(&r)) {
    std::fprintf(stderr, "cannot start the simulated host\n");
    std::exit(1);
  }
  const uint64_t sizes[] = {20, 3000};
  for (uint64_t runs : sizes) {
    if (lrbtree_rig::open_cache(&r) != 0) std::exit(1);
    lrbtree *t = nullptr;
    if (lrbtree_context_create(&t, &r.host, 32, lrbtree_rig::kLow, lrbtree_rig::kLow + 250) != 0 ||
        lrbtree_create(t, lrbtree_rig::kRootRec) != 0)
      std::exit(1);
    uint64_t x = 12345;
    for (uint64_t i = 0; i < runs; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t len = 1 + (x >> 33) % 16;
      if (lrbtree_add(t, (x >> 13) % 2000000, len, lrbtree_rig::addr((x >> 40) % 1000, (x >> 20) % 512), nullptr,
                      nullptr) != 0)
        std::exit(1);
    }
    if (lrbtree_save(t) != 0) std::exit(1);
    lrbtree_context_free(t);
    g_tree.clear();
    vlx_mblk_for_each(&r.cache, dump_block, nullptr);
    put("lrbtree_load", "tree" + std::to_string(runs), g_tree);
    vlx_mblk_cache_destroy(&r.cache);
  }
}

// LEB maps as the map writes them over the map tests' small channel: both
// copies with an empty log, and with pad-failure events in the log behind
// them (one block's log filled far enough to have been rewritten).
MemNand g_map_media;
void leb_maps() {
  if (!ebmap_rig::start(&g_map_media)) {
    std::fprintf(stderr, "cannot start the simulated host\n");
    std::exit(1);
  }
  const uint32_t events[] = {0, 3, 10};
  for (uint32_t n : events) {
    g_map_media = MemNand{};
    {
      TestChannel t;
      if (t.create_rc != 0 || vlx_ebmap_write_locked(&t.ch, 0) != 0) std::exit(1);
      for (uint32_t i = 0; i < n; ++i) {
        vlx_mel_event ev{};
        ev.eb = 2 + i % 3;
        ev.kind = 5;
        std::memset(ev.payload, 0xff, sizeof ev.payload);
        ev.payload[2 * (i % 8)] = uint8_t(ev.eb);
        ev.payload[2 * (i % 8) + 1] = 0;
        ev.erase_count = -1;
        std::memcpy(ev.text[0], "user", 4);
        if (vlx_mel_apply_event(&t.ch, &ev) != 0) std::exit(1);
      }
      if (vlx_mel_add_fpga_upset(&t.ch, 0xabc, 1, 2, 3) != 0) std::exit(1);
    }
    put("ebmap_load", "map_events" + std::to_string(n), ebmap_rig::image_of(g_map_media));
  }
}

// The log's records as the log writes them: two headers of one formatted
// log for erase blocks 3 and 4, both notes, and a record of each format.
void log_records() {
  auto framed = [](uint8_t selector, uint16_t eb, const uint8_t *bytes, size_t n) {
    std::string out = {char(selector), char(eb & 0xFF), char(eb >> 8)};
    out.append(reinterpret_cast<const char *>(bytes), n);
    return out;
  };
  std::vector<uint8_t> two(2 * VLX_EB_HEADER_BYTES);
  for (uint16_t i = 0; i < 2; ++i) {
    vlx_eb_header h{};
    h.opcode = VLX_PKT_EB_HEADER;
    h.key = VLX_KEY_EB_HEADER + 3 + i;
    h.kind = 1;
    h.version = 5;
    h.header_area = 1;
    h.erase_count = 17 + i;
    h.write_time = 1767225600;
    h.retiring_eb = 0xFFFFFFFF;
    for (auto &m : h.plane_masks) m[0] = m[1] = 0xFF;
    h.const104 = 1;
    h.features = VLX_FEATURE_PERSISTENT_TRIM;
    h.generation = 2;
    for (uint8_t k = 0; k < 16; ++k) h.uuid[k] = uint8_t(0xA0 + k);
    h.sector_size = 512;
    h.sector_count = 1u << 20;
    h.pps_sectors = 64;
    h.const168 = 1;
    h.log_id = VLX_LOG_ID;
    h.sequence = 9 + i;
    vlx_eb_header_encode(&h, two.data() + i * VLX_EB_HEADER_BYTES);
  }
  put("log_records", "headers", framed(0, 3, two.data(), two.size()));
  uint8_t note[VLX_LEB_NOTE_BYTES];
  vlx_erase_count_note ec{};
  ec.eb = 5;
  ec.erase_count = 40;
  ec.write_time = 1767225600;
  for (auto &w : ec.plane_words) w = 0xFF;
  vlx_erase_count_note_encode(&ec, note);
  put("log_records", "erase_count_note", framed(1, 5, note, sizeof note));
  vlx_retire_note rn{};
  rn.planes = 1;
  rn.eb = 6;
  rn.erase_count = 41;
  rn.write_time = 1767225600;
  for (auto &m : rn.plane_masks) m[0] = m[1] = 0xF0;
  vlx_retire_note_encode(&rn, note);
  put("log_records", "erase_note", framed(2, 6, note, sizeof note));
  for (int cache = 0; cache < 2; ++cache) {
    vlx_eb_record r{};
    r.magic = VLX_EB_RECORD_MAGIC;
    r.valid_max = 1024;
    r.valid = 700;
    r.erase_count = 12;
    r.write_time = 1767225600;
    r.note_addr = 0x1234;
    r.stamp = 99;
    for (uint32_t k = 0; k < 8; ++k) r.plane_counters[k] = k;
    for (uint32_t k = 0; k < VLX_CACHE_AGE_COUNTERS; ++k) r.cache_age[k] = k * 3;
    std::vector<uint8_t> b(vlx_eb_record_size(cache));
    vlx_eb_record_encode(&r, cache, b.data());
    put("log_records", cache ? "record_cache" : "record", framed(uint8_t(3 + cache), 7, b.data(), b.size()));
  }
}

// Inputs of the attach target: every seed log as it stands, and each with
// a patch over the first log block's header (its version) and one over its
// first packet; the log of blocks ended by an end note once more with the
// second block's header sequence one past the step, which breaks the chain
// the note names in its middle. The card is the media patch rig's: the
// first block of the log, where a block's header starts in its data and
// where its first packet does.
void attach_scans(uint16_t first_eb, uint32_t header_at, uint32_t packets_at, uint32_t block_bytes) {
  namespace ap = attach_patch;
  const std::vector<std::pair<std::string, std::string>> logs = ap::seed_logs();
  // The sector sizes a header may name at the edges the header pass keeps
  // to: one byte below the smallest sector it serves; the largest whose
  // packet (the trailer then one packet too) leaves an erase block room
  // for one between its header area and its trailer, and one byte more.
  const uint32_t largest = (block_bytes - packets_at) / 2 - VLX_PKT_HEADER_BYTES;
  const std::pair<const char*, uint32_t> edges[] = {
      {"_sector_size_511", 511}, {"_sector_size_one_packet", largest}, {"_sector_size_no_packet", largest + 1}};
  for (size_t i = 0; i < logs.size(); i++) {
    const std::string pick(1, char(i));
    if (logs[i].first == "written")
      for (const auto& [suffix, size] : edges) {
        uint8_t field[4];
        vlx_put32(field, size);
        put("attach_scan", logs[i].first + suffix,
            pick + ap::patch(uint8_t(first_eb), header_at + 128, std::string(field, field + 4)));
      }
    put("attach_scan", logs[i].first, pick);
    put("attach_scan", logs[i].first + "_header",
        pick + ap::patch(uint8_t(first_eb), header_at + 8, std::string(4, '\x5A')));
    put("attach_scan", logs[i].first + "_packet",
        pick + ap::patch(uint8_t(first_eb), packets_at, std::string(16, '\xA5')));
    if (logs[i].first == "end_note_after_blocks") {
      // The blocks follow each other by sequence numbers 1, 65, 129, ...
      put("attach_scan", logs[i].first + "_link_broken",
          pick + ap::patch(uint8_t(first_eb + 1), header_at + 176, std::string(1, char(VLX_SEQ_STEP + 2))));
    }
  }
}

// Every listed control request with a zeroed record of its size, in the
// free mode (the target's input: mode, row, copy budget, record).
// Where an erase block's header starts in its first page (behind the
// header area's first chunk): false when the page holds none for eb.
bool header_in(const std::vector<uint8_t>& page, uint16_t eb, uint32_t* at) {
  for (uint32_t o = 0; o + VLX_EB_HEADER_BYTES <= page.size(); o++)
    if (page[o] == VLX_PKT_EB_HEADER && vlx_eb_header_check(page.data() + o, eb) == VLX_HDR_OK) {
      *at = o;
      return true;
    }
  return false;
}

// The patches that make the end note at (eb, page, offset) name the log's
// first block (and its header's sequence) as the first of the metadata, the
// first and the second block of the log and where their headers start.
std::string chain_end_note(const media_patch::Image& base, uint16_t eb, uint32_t page, uint32_t offset,
                           uint16_t* first, uint32_t* first_at, uint16_t* second, uint32_t* second_at) {
  std::vector<uint16_t> blocks;
  for (const auto& [b, pages] : base.pages) blocks.push_back(b);
  if (blocks.size() < 3 || !header_in(base.pages.at(blocks[0])[0], blocks[0], first_at) ||
      !header_in(base.pages.at(blocks[1])[0], blocks[1], second_at)) {
    std::fprintf(stderr, "the media patch rig's log holds no chain of three blocks\n");
    std::exit(1);
  }
  *first = blocks[0];
  *second = blocks[1];
  uint8_t link[8];
  vlx_put16(link, *first);
  std::string out = media_patch::encode_bytes(eb, page, offset + 10, link, 2);
  vlx_put64(link, vlx_get64(base.pages.at(*first)[0].data() + *first_at + 176));
  return out + media_patch::encode_bytes(eb, page, offset + 16, link, 8);
}

// The newest erase block of the media patch rig's log (the one its atomic
// write ends in), packet by packet as the history programmed it.
struct NewestBlock {
  uint16_t eb = 0;
  uint64_t seq = 0;
  const std::vector<std::vector<uint8_t>>* pages = nullptr;
  uint32_t area = 0, packet = 0, page_bytes = 0;

  explicit NewestBlock(media_patch::Rig& rig) {
    vlx_log& log = rig.log();
    const uint32_t prefix = log.channel->geometry.ecc_chunk_size;
    area = log.data_geom.header_area;
    packet = log.data_geom.packet;
    for (const auto& [e, pg] : rig.base().pages) {
      const uint8_t* h = pg[0].data() + prefix;
      if (h[0] == VLX_PKT_EB_HEADER && vlx_get64(h + 176) >= seq) {
        eb = e;
        seq = vlx_get64(h + 176);
        pages = &pg;
      }
    }
    page_bytes = (uint32_t)pages->at(0).size();
  }
  // Packets the programmed pages span.
  uint32_t packets() const { return ((uint32_t)pages->size() * page_bytes - area) / packet; }
  // Packet k's page and offset in it; false past what the block holds.
  bool locate(uint32_t k, uint32_t* page, uint32_t* in) const {
    const uint32_t at = area + k * packet;
    *page = at / page_bytes;
    *in = at % page_bytes;
    return *page < pages->size() && *in + packet <= page_bytes;
  }
  // Packet k's header, or nullptr where no whole packet lies in one page.
  const uint8_t* header(uint32_t k) const {
    uint32_t page = 0, in = 0;
    return locate(k, &page, &in) ? pages->at(page).data() + in : nullptr;
  }
  static bool plain_data(const uint8_t* h) { return h != nullptr && h[0] >= VLX_PKT_DATA && h[0] <= 0x97; }
  // The patch that puts `bytes` over packet k.
  std::string over(uint32_t k, const uint8_t* bytes, uint32_t n) const {
    uint32_t page = 0, in = 0;
    locate(k, &page, &in);
    return media_patch::encode_bytes(eb, page, in, bytes, n);
  }
  [[noreturn]] static void none(const char* what) {
    std::fprintf(stderr, "the newest block of the media patch rig's log holds no %s\n", what);
    std::exit(1);
  }
};

// The rebuild's log with a stale range note: the first data packet of the
// newest erase block replaced by a range note that names the same block
// by the sequence of an earlier life of it (as a note from a recovery
// before the block was erased and written again would) and a window over
// the packets after it. The block no longer holds that sequence, so the
// note takes nothing out of the scan; a rebuild that applied it anyway
// would drop the newest packets of the sectors written there.
std::string stale_range_note(media_patch::Rig& rig) {
  const NewestBlock b(rig);
  for (uint32_t k = 0; k < b.packets(); k++) {
    if (!NewestBlock::plain_data(b.header(k))) continue;
    uint8_t note[VLX_ATOMIC_NOTE_BYTES] = {};
    vlx_pkt_header_encode(note, VLX_PKT_NOTE, VLX_KEY_ATOMIC);
    vlx_put16(note + 10, 1);
    vlx_put64(note + 16, b.seq - VLX_SEQ_STEP);
    vlx_put32(note + 24, k + 1);
    vlx_put32(note + 28, k + 200);
    vlx_put16(note + 32, b.eb);
    return b.over(k, note, sizeof note);
  }
  NewestBlock::none("data packet");
}

// The rebuild's log with a stale trim: the last ordinary data packet of the
// newest erase block (before the unfinished atomic write) replaced by a
// trim note whose limit is the position of the packet before it, which
// names the sector the note trims. A trim removes only what is older than
// its limit, so that sector keeps the packet at the limit; a rebuild that
// skipped the comparison would leave the sector unmapped.
std::string stale_trim_note(media_patch::Rig& rig) {
  const NewestBlock b(rig);
  uint32_t last = 0;
  for (uint32_t k = 1; k < b.packets(); k++)
    if (NewestBlock::plain_data(b.header(k)) && NewestBlock::plain_data(b.header(k - 1))) last = k;
  if (last == 0) NewestBlock::none("two data packets in a row");
  uint8_t note[VLX_TRIM_NOTE_BYTES] = {};
  vlx_pkt_header_encode(note, VLX_PKT_NOTE, VLX_KEY_TRIM);
  vlx_put16(note + 10, 1);
  vlx_put64(note + 16, 1);
  vlx_put64(note + 24, vlx_pkt_header_key(b.header(last - 1)));
  vlx_put64(note + 32, (b.seq << 24) | (last - 1));
  return b.over(last, note, sizeof note);
}

// The checkpointed stage with the packet of the history's trim note (the
// checkpoint's bitmap keeps it valid) read erased, and overwritten with
// the bytes of a data packet's header kind: the load reads no data packet,
// so it loads, and the device check must tell the note from the history's
// media the checkpoint was written over.
void trim_note_lost(media_patch::Rig& rig, const std::string& checkpointed) {
  for (uint64_t k = 0; k <= 0xF; k++) {
    uint8_t h[VLX_PKT_HEADER_BYTES];
    vlx_pkt_header_encode(h, VLX_PKT_NOTE, VLX_KEY_TRIM + k);
    uint16_t eb = 0;
    uint32_t page = 0, offset = 0;
    if (!media_patch::find(rig.base(), std::vector<uint8_t>(h, h + sizeof h), &eb, &page, &offset)) continue;
    const uint32_t n = rig.log().data_geom.packet;
    put("checkpoint_load", "checkpoint_trim_note_page_erased",
        checkpointed + media_patch::encode_fill(eb, page, offset, n, 0xFF));
    put("checkpoint_load", "checkpoint_trim_note_page_overwritten",
        checkpointed + media_patch::encode_fill(eb, page, offset, n, 0x92));
    return;
  }
  std::fprintf(stderr, "no trim note in the media patch rig's log\n");
  std::exit(1);
}

// The checkpoint load's and the rebuild's seeds: the media patch rig's
// history written on the FTL rig, each stage as the patches that make the
// last stage's media read as that stage's (the last one the empty list);
// and the attach target's, whose card has the same shape.
void media_patches() {
  media_patch::Rig rig;
  ftlrig::set_finding_sink(media_patch::keep_finding);
  std::vector<media_patch::Image> stages;
  if (!rig.build(&stages)) {
    std::fprintf(stderr, "media patch rig: %s\n", rig.last_error().c_str());
    std::exit(1);
  }
  media_patch::no_findings("media patch seeds");
  for (int k = 0; k < media_patch::kStages; k++) {
    const std::string patches = media_patch::diff(rig.base(), stages[k]);
    put("checkpoint_load", media_patch::kStageNames[k], patches);
    put("rebuild", media_patch::kStageNames[k], patches);
  }
  // The checkpointed stage with its end note's link to the first metadata
  // block broken: the sequence number it names, and the block it names.
  const std::string checkpointed = media_patch::diff(rig.base(), stages[2]);
  uint8_t end[8];
  vlx_pkt_header_encode(end, VLX_PKT_CKPT_END, VLX_CKPT_END_KEY);
  uint16_t eb = 0;
  uint32_t page = 0, offset = 0;
  if (!media_patch::find(rig.base(), std::vector<uint8_t>(end, end + 8), &eb, &page, &offset)) {
    std::fprintf(stderr, "no checkpoint end note in the media patch rig's log\n");
    std::exit(1);
  }
  const std::vector<uint8_t>& at = rig.base().pages.at(eb)[page];
  uint8_t seq[8];
  std::memcpy(seq, at.data() + offset + 16, 8);
  seq[0] ^= 0x40;
  const uint8_t beyond[2] = {0xFF, 0x7F};
  // The end note moved back to the log's first block: the chain from there
  // to the note's block spans every block of the checkpointed log, each one
  // following the one before; once with its links as written, once with the
  // second block's header sequence one past the step, so the walk breaks
  // in the chain's middle.
  uint16_t first_eb = 0, second_eb = 0;
  uint32_t first_at = 0, second_at = 0;
  const std::string chain =
      chain_end_note(rig.base(), eb, page, offset, &first_eb, &first_at, &second_eb, &second_at);
  const uint8_t* second_header = rig.base().pages.at(second_eb)[0].data() + second_at;
  uint8_t off_step[8];
  vlx_put64(off_step, vlx_get64(second_header + 176) + 1);
  for (const char* reader : {"checkpoint_load", "rebuild"}) {
    put(reader, "checkpoint_sequence_broken", checkpointed + media_patch::encode_bytes(eb, page, offset + 16, seq, 8));
    put(reader, "checkpoint_first_block_beyond",
        checkpointed + media_patch::encode_bytes(eb, page, offset + 10, beyond, 2));
    put(reader, "checkpoint_chain_of_blocks", checkpointed + chain);
    put(reader, "checkpoint_chain_link_broken",
        checkpointed + chain + media_patch::encode_bytes(second_eb, 0, second_at + 176, off_step, 8));
  }
  trim_note_lost(rig, checkpointed);
  put("rebuild", "stale_range_note", stale_range_note(rig));
  put("rebuild", "stale_trim_note", stale_trim_note(rig));
  attach_scans(first_eb, first_at, rig.log().data_geom.header_area, rig.log().channel->geometry.eb_data_bytes);
  rig.tear_down();
}

void control_requests() {
  for (uint32_t i = 0; i < VORTEL_IOCTL_COUNT; ++i) {
    std::string bytes = {char(0), char(i), char(0), char(0)};
    bytes.append(std::min<uint32_t>(vortel_ioctl_rows[i].size, 4096), '\0');
    put("control_request", vortel_ioctl_rows[i].name, bytes);
  }
}

// The agent messages as the generated classes write them, each behind the
// target's selector byte: every message kind with its lists and optional
// fields filled, so that the fuzzer starts from every field's wire form.
void fill_on_demand(vlx::OnDemandData* data) {
  auto* wear = data->add_wear_history();
  wear->set_quillon_uuid("nbm-0");
  wear->set_availability(vlx::DAS_AVAILABLE);
  auto* w = wear->add_entry();
  w->set_timestamp(1767004800);
  w->set_capacity_bytes(3200000000000);
  w->set_health_percent(97.5f);
  auto* usage = data->add_usage_history();
  usage->set_quillon_uuid("nbm-0");
  usage->set_type(vlx::ODDST_USAGE_PW);
  auto* u = usage->add_entry();
  u->set_timestamp(1767004800);
  u->set_usage_bytes(~uint64_t{0});
  auto* temp = data->add_temperature_history();
  temp->set_quillon_uuid("nbm-0");
  temp->set_type(vlx::ODDST_TEMP_FPGA);
  auto* t = temp->add_entry();
  t->set_start_timestamp(1767000000);
  t->set_end_timestamp(1767004800);
  t->set_avg_temp_c(-5);
  t->set_max_temp_c(61);
  auto* mel = data->add_mel();
  mel->set_quillon_uuid("nbm-0");
  mel->set_availability(vlx::DAS_FAILURE);
  mel->set_mel_xml("<mel/>");
  auto* counts = data->add_erase_count();
  counts->set_quillon_uuid("nbm-0");
  auto* c = counts->add_erase_count();
  c->set_leb_num(7);
  c->set_erase_count(1200);
  c->set_is_bad(true);
}

void fill_update(vlx::ObjectUpdatePb* u, MobjTypePb type, const char* uuid) {
  u->set_type(type);
  u->set_uuid(uuid);
  u->set_full_update(true);
  auto attribute = [u](int64_t id, MobjUpdateTypePb type) {
    vlx::AttributeUpdatePb* a = u->add_attr_update();
    a->set_attr_id(id);
    a->set_update_type(type);
    return a;
  };
  // One of each value field, and a removal without one.
  attribute(300, UT_UPDATE)->set_int32_val(-1);
  attribute(301, UT_UPDATE)->set_int64_val(-2);
  attribute(302, UT_UPDATE)->set_string_val("text");
  attribute(303, UT_UPDATE)->set_double_val(1.5);
  attribute(304, UT_REMOVE);
}

void agent_messages() {
  auto put_message = [](uint8_t selector, const char* name, const google::protobuf::Message& m) {
    put("agent_messages", name, std::string(1, char(selector)) + m.SerializeAsString());
  };
  vlx::AgentOrders orders;
  orders.set_send_all_data(true);
  orders.set_short_term_push_interval_sec(5);
  orders.set_orders_key("0f3a9c");
  orders.set_session_id("s1");
  orders.set_long_term_push_interval_sec(900);
  orders.add_requested_files("/var/log/vlx.log");
  fill_update(orders.add_update(), MO_TYPE_COMMAND, "cmd-7");
  orders.mutable_update(0)->set_update_type(UT_ADD);
  orders.set_short_term_disable_updates(false);
  orders.set_global_zrs_enabled(true);
  orders.set_agent_zrs_enabled(false);
  orders.set_zrs_transmission_time("02:00");
  orders.set_zrs_data(-3);
  orders.set_disconnect_permanently(false);
  auto* priority = orders.add_short_term_update_priority_objects();
  priority->set_requester_id("console");
  priority->set_expiration_timestamp(1767004831);
  priority->add_short_term_update_priority_object_types(MO_TYPE_NBM);
  priority->add_short_term_update_priority_object_types(MO_TYPE_ADAPTER);

  vlx::AgentOrdersEnvelope orders_envelope;
  orders_envelope.set_version(1);
  orders_envelope.set_is_encrypted(false);
  orders_envelope.set_encrypted_key("key");
  orders_envelope.set_encrypted_iv("iv");
  orders_envelope.set_orders(orders.SerializeAsString());
  vlx::AgentOrders session_only;
  session_only.set_session_id("s1");
  vlx::AgentOrdersEnvelope session_envelope;
  session_envelope.set_version(1);
  session_envelope.set_orders(session_only.SerializeAsString());

  vlx::AgentPayload payload;
  payload.set_timestamp(1767004800);
  fill_update(payload.add_mobj_update(), MO_TYPE_HOST, "host-1");
  auto* gone = payload.add_mobj_update();
  gone->set_type(MO_TYPE_DISK);
  gone->set_uuid("disk-9");
  gone->set_full_update(false);
  gone->set_update_type(UT_REMOVE);
  fill_on_demand(payload.mutable_on_demand_data());
  payload.mutable_auth_info()->set_cm_auth_username("agent");
  payload.mutable_auth_info()->set_cm_auth_session("session");
  auto* file = payload.add_file_payload();
  file->set_file_name("/var/log/vlx.log");
  file->set_success(false);
  file->set_failed_reason(TF_NOT_FOUND);
  file->set_payload("");
  payload.set_zrs_json_payload("{\"a\":1}");

  vlx::AgentPayloadEnvelope payload_envelope;
  payload_envelope.set_version(3);
  payload_envelope.set_agent_uuid("agent-1");
  payload_envelope.set_ip_addr("127.0.0.1");
  payload_envelope.set_is_encrypted(false);
  payload_envelope.set_encrypted_key("key");
  payload_envelope.set_encrypted_iv("iv");
  payload_envelope.set_is_compressed(false);
  payload_envelope.set_payload(payload.SerializeAsString());
  payload_envelope.set_includes_full_update(true);
  payload_envelope.mutable_auth_info()->set_cm_auth_pw("pw");
  payload_envelope.set_shutdown(false);
  payload_envelope.set_hostname("esx-7");
  payload_envelope.set_first_push(true);
  payload_envelope.set_is_localhost(false);

  vlx::OnDemandData data;
  fill_on_demand(&data);
  vlx::OnDemandDataRequests requests;
  auto* request = requests.add_request();
  request->set_quillon_uuid("nbm-0");
  request->set_type(vlx::ODDT_TEMP_HIST);
  request->set_subtype(vlx::ODDST_TEMP_AMBIENT);
  request->set_start_timestamp(1767000000);
  request->set_end_timestamp(1767004800);
  requests.add_request()->set_quillon_uuid("nbm-1");

  vlx::ObjectUpdatePb removal;
  removal.set_uuid("abc");
  removal.set_type(MO_TYPE_DISK);
  removal.set_full_update(false);
  removal.set_update_type(UT_REMOVE);
  vlx::SimulatorPersistentData stored;
  stored.set_last_update_timestamp(1767004800);
  *stored.add_attr_values() = payload.mobj_update(0).attr_update(0);
  *stored.add_attr_values() = payload.mobj_update(0).attr_update(2);

  put_message(0, "orders_envelope", orders_envelope);
  put_message(0, "orders_envelope_session_only", session_envelope);
  put_message(1, "orders", orders);
  put_message(2, "payload_envelope", payload_envelope);
  put_message(3, "payload", payload);
  put_message(4, "on_demand_data", data);
  put_message(5, "on_demand_requests", requests);
  put_message(6, "object_removal", removal);
  put_message(7, "simulator_data", stored);
}


// Calls of the agent method as the management server makes them: orders for
// the target's host under its real key (commands on the host's module, a
// second call that starts the one left queued), the settings alone, refused
// orders between good ones, and the edge cases of the orders' fields.
void agent_orders() {
  const std::string key = *vlx::vlx_crypto::hash_and_b64_pw(
      vlx_fuzz::agent_host_uuid, vlx::vlx_shared_keys::get_cmd_salt().data());
  auto envelope = [](const vlx::AgentOrders& orders, bool encrypted = false) {
    vlx::AgentOrdersEnvelope e;
    e.set_version(1);
    if (encrypted) e.set_is_encrypted(true);
    e.set_orders(orders.SerializeAsString());
    return e.SerializeAsString();
  };
  auto session = [](const std::string& id) {
    vlx::AgentOrders o;
    o.set_session_id(id);
    return o;
  };
  // An UPDATE_OBJ command on a module, as the server writes it.
  auto command = [](vlx::AgentOrders& o, const std::string& uuid, int64_t type = MO_TYPE_COMMAND) {
    vlx::ObjectUpdatePb* u = o.add_update();
    u->set_uuid(uuid);
    u->set_type(MobjTypePb(type));
    u->set_update_type(UT_ADD);
    u->set_full_update(true);
    auto attribute = [u](int64_t id) {
      vlx::AttributeUpdatePb* a = u->add_attr_update();
      a->set_attr_id(id);
      a->set_update_type(UT_UPDATE);
      return a;
    };
    attribute(1)->set_string_val(uuid);
    attribute(3)->set_int64_val(16);
    attribute(11)->set_string_val("nbm-serial-0");
    attribute(10)->set_int64_val(MO_TYPE_NBM);
    attribute(897)->set_string_val("208:1");
    attribute(65537)->set_string_val(uuid);
    attribute(300)->set_int32_val(70000);
    attribute(301)->set_double_val(0.1);
  };
  auto calls = [](std::initializer_list<std::string> list) {
    std::string out;
    for (const std::string& c : list) out += vlx_fuzz::agent_call(c);
    return out;
  };
  const std::string s1 = envelope(session("s1"));

  put("agent_orders", "empty", calls({""}));
  // Version 1, orders naming only the session s1.
  put("agent_orders", "session_s1", calls({std::string("\x08\x01\x2a\x04\x3a\x02\x73\x31", 8), s1}));
  put("agent_orders", "default_session", calls({envelope(vlx::AgentOrders()), s1}));

  vlx::AgentOrders settings = session("s1");
  settings.set_send_all_data(true);
  settings.set_short_term_push_interval_sec(5);
  settings.set_short_term_disable_updates(false);
  settings.set_long_term_push_interval_sec(900);
  put("agent_orders", "settings", calls({envelope(settings), s1}));

  vlx::AgentOrders two = session("s1");
  two.set_orders_key(key);
  command(two, "cmd-1");
  command(two, "cmd-2");
  vlx::AgentOrders wrong_key = session("s1");
  wrong_key.set_orders_key(key.substr(1) + "A");
  command(wrong_key, "cmd-3");
  put("agent_orders", "commands", calls({envelope(two), s1, envelope(wrong_key)}));

  vlx::AgentOrders beside = session("s2");
  beside.set_orders_key(key);
  command(beside, "cmd-4", MO_TYPE_HOST);
  command(beside, "cmd-5");
  put("agent_orders", "command_beside_other_type", calls({envelope(beside, true)}));

  vlx::AgentOrders files = session("s1");
  files.set_orders_key(key);
  files.add_requested_files("/var/log/vlx.log");
  put("agent_orders", "requested_files", calls({envelope(files)}));

  // Refused after orders that left a command queued: a truncated envelope,
  // an envelope without orders, orders missing an update entry's
  // full_update; an over-long session id.
  const std::string good = envelope(two);
  vlx::AgentOrdersEnvelope no_orders;
  no_orders.set_version(1);
  vlx::AgentOrders incomplete = two;
  incomplete.mutable_update(0)->clear_full_update();
  vlx::AgentOrdersEnvelope partial;
  partial.set_version(1);
  partial.set_orders(incomplete.SerializePartialAsString());
  put("agent_orders", "refused", calls({good, good.substr(0, good.size() - 3),
                                        no_orders.SerializePartialAsString(),
                                        partial.SerializePartialAsString()}));
  put("agent_orders", "long_session_id", calls({s1, envelope(session(std::string(257, 's')))}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  mkdir(g_root.c_str(), 0755);
  firmware_archives();
  ini_settings();
  model_paths();
  cimxml_requests();
  cim_interop_scripts();
  options_file();
  mid_records();
  control_requests();
  log_records();
  agent_messages();
  agent_orders();
  // Each writer over the simulated host in a process of its own: a host is
  // started once per process.
  for (void (*writer)() : {range_trees, leb_maps, media_patches}) {
    const pid_t pid = fork();
    if (pid == 0) {
      writer();
      std::exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a seed writer failed\n");
      return 1;
    }
  }
  return 0;
}
