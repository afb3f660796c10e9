#include "vlx/nzr.h"

#include <iniparser.h>
#include <semaphore.h>
#include <unzip.h>
#include <zlib.h>

#include <cassert>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

nzr_alloc_fn g_alloc = nullptr;
nzr_free_fn g_free = nullptr;

void* buffer_alloc(size_t n) { return g_alloc ? g_alloc(n) : std::malloc(n); }
void buffer_free(void* p) {
  if (!p) return;
  if (g_free) {
    g_free(p);
  } else {
    std::free(p);
  }
}

sem_t g_sem;
bool g_sem_created = false;

// Holds nzr_sem for a scope once the update module has created it.
class sem_guard {
 public:
  sem_guard() : held_(g_sem_created && sem_wait(&g_sem) == 0) {}
  ~sem_guard() {
    if (held_) sem_post(&g_sem);
  }
  sem_guard(const sem_guard&) = delete;
  sem_guard& operator=(const sem_guard&) = delete;

 private:
  bool held_;
};

struct part_keys {
  const char* name;
  const char* file;
  const char* version;
};

const part_keys k_parts[] = {
    {"CONTROLLER", "file", "version"},          {"SMP", "avrfile", "avrversion"},
    {"SMPBASE", "avrbasefile", "avrbaseversion"}, {"SMPCTRL", "cntrpdifile", "cntrpdiversion"},
    {"SMPADAPT", "adaptpdifile", "adaptpdiversion"}, {"UEFI", "optromfile", "optromversion"},
    {"DP", "dpfile", "version"},
};

constexpr size_t k_max_combined_key = 255;
constexpr size_t k_max_entry_name = 255;

// The combined key "section:key"; false when it would be too long to be a key.
bool combined_key(const char* section, const char* key, std::string* out) {
  *out = std::string(section) + ":" + key;
  return out->size() <= k_max_combined_key;
}

const char* value_of(dictionary* d, const char* section, const char* key) {
  std::string k;
  if (!combined_key(section, key, &k)) return nullptr;
  return dictionary_get(d, k.c_str(), nullptr);
}

void set_failure(nzr_archive* nzr, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void set_failure(nzr_archive* nzr, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(nzr->failure, sizeof nzr->failure, fmt, ap);
  va_end(ap);
}

// Reads one entry whole into a new buffer: the declared size must be within
// `cap` before anything is allocated, the bytes must be exactly the declared
// size and their CRC the recorded one. Empty on success, else the reason.
std::string read_entry(unzFile zip, const char* name, uint64_t cap, uint8_t** out, uint32_t* size) {
  *out = nullptr;
  *size = 0;
  if (std::strlen(name) > k_max_entry_name) return "name too long";
  if (unzLocateFile(zip, name, 1) != UNZ_OK) return "missing";
  unz_file_info64 info;
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return "unreadable directory record";
  }
  const uint64_t declared = info.uncompressed_size;
  if (declared > cap) {
    return "declared size " + std::to_string(declared) + " above the cap of " + std::to_string(cap);
  }
  // One byte more than declared: text gets its terminator, and a longer
  // stream shows up as a read past the declared size.
  auto* buf = static_cast<uint8_t*>(buffer_alloc(static_cast<size_t>(declared) + 1));
  if (!buf) return "out of memory";
  if (unzOpenCurrentFile(zip) != UNZ_OK) {
    buffer_free(buf);
    return "cannot be opened";
  }
  uint64_t got = 0;
  std::string why;
  for (;;) {
    const uint64_t room = declared + 1 - got;
    const unsigned ask = room > 65536 ? 65536u : static_cast<unsigned>(room);
    const int n = unzReadCurrentFile(zip, buf + got, ask);
    if (n < 0) {
      why = "cannot be read";
      break;
    }
    if (n == 0) break;
    got += static_cast<unsigned>(n);
    if (got > declared) {
      why = "longer than its declared size";
      break;
    }
  }
  const int close_rc = unzCloseCurrentFile(zip);
  if (why.empty() && got != declared) why = "shorter than its declared size";
  if (why.empty()) {
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), buf, static_cast<uInt>(declared));
    if (crc != info.crc || close_rc == UNZ_CRCERROR) why = "CRC mismatch";
  }
  if (why.empty() && close_rc != UNZ_OK) why = "cannot be read";
  if (!why.empty()) {
    buffer_free(buf);
    return why;
  }
  buf[declared] = 0;
  *out = buf;
  *size = static_cast<uint32_t>(declared);
  return std::string();
}

bool entry_exists(unzFile zip, const char* name) {
  return std::strlen(name) <= k_max_entry_name && unzLocateFile(zip, name, 1) == UNZ_OK;
}

bool is_general(const char* section) { return strcasecmp(section, "general") == 0; }

// Every image INFO names for a part is either absent or reads back whole
// within its cap; the first that does not fails the archive.
bool check_images(nzr_archive* nzr) {
  auto zip = static_cast<unzFile>(nzr->zip);
  const int sections = iniparser_getnsec(nzr->info);
  for (int s = 0; s < sections; ++s) {
    const char* section = iniparser_getsecname(nzr->info, s);
    if (!section || is_general(section)) continue;
    for (int t = 0; t <= NZR_TYPE_MAX; ++t) {
      const char* file = value_of(nzr->info, section, k_parts[t].file);
      if (!file || !entry_exists(zip, file)) continue;
      uint8_t* image = nullptr;
      uint32_t size = 0;
      const std::string why = read_entry(zip, file, nzr_image_cap(t), &image, &size);
      buffer_free(image);
      if (!why.empty()) {
        set_failure(nzr, "entry %s: %s", file, why.c_str());
        return false;
      }
    }
  }
  return true;
}

// Board section for a part number: the longest section name that matches
// the part number's start, "." matching any one character.
const char* find_section(nzr_archive* nzr, const char* part_number) {
  sem_guard guard;
  const size_t want = std::strlen(part_number);
  const char* best = nullptr;
  size_t best_len = 0;
  const int sections = iniparser_getnsec(nzr->info);
  for (int s = 0; s < sections; ++s) {
    const char* name = iniparser_getsecname(nzr->info, s);
    if (!name) continue;
    const size_t len = std::strlen(name);
    if (len <= best_len || len > want) continue;
    bool match = true;
    for (size_t i = 0; i < len && match; ++i) {
      match = name[i] == '.' ||
              std::tolower(static_cast<unsigned char>(name[i])) ==
                  std::tolower(static_cast<unsigned char>(part_number[i]));
    }
    if (!match) continue;
    best = name;
    best_len = len;
    if (len == want) break;
  }
  return best;
}

uint32_t optrom_of(dictionary* d, const char* section) {
  const char* v = value_of(d, section, "optrom");
  unsigned int x = 0;
  if (!v || std::sscanf(v, "%x", &x) != 1) return 0xFFFFFFFFu;
  return x;
}

// Fills everything but the image; false when the image file key is missing.
bool fill_part(dictionary* d, const char* section, int t, nzr_part* fw) {
  const char* file = value_of(d, section, k_parts[t].file);
  if (!file) return false;
  fw->file_name = file;
  nzr_version_parse(value_of(d, section, k_parts[t].version), &fw->version);
  if (t == NZR_SMP || t == NZR_SMPBASE) {
    fw->format = 2;
    if (fw->version.kind == 2) {
      const uint32_t n = fw->version.build;
      fw->version = {(n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, n, 1};
    }
  } else if (t == NZR_CONTROLLER || t == NZR_DP) {
    const char* format = value_of(d, section, t == NZR_DP ? "dpformat" : "format");
    fw->format = format && strcasecmp(format, "bin") == 0 ? 1 : 0;
    const char* ecc = value_of(d, section, t == NZR_DP ? "dpecc" : "ecc");
    unsigned short e = 0;
    if (!ecc) {
      e = 11;
    } else if (std::sscanf(ecc, "%hu", &e) != 1) {
      e = 0;
    }
    fw->ecc = e;
    fw->optrom_address = optrom_of(d, section);
  } else if (t == NZR_UEFI) {
    fw->optrom_address = optrom_of(d, section);
  }
  fw->type = t;
  return true;
}

void merge_file_version(const char* file_name, nzr_version* v) {
  nzr_version f;
  nzr_version_parse(file_name, &f);
  switch (f.kind) {
    case 1:
      *v = f;
      break;
    case 2:
      v->build = f.build;
      if (v->kind == -1) v->kind = 2;
      else if (v->kind == 0) v->kind = 1;
      break;
    case 0:
      v->major = f.major;
      v->minor = f.minor;
      v->micro = f.micro;
      if (v->kind == -1) v->kind = 0;
      else if (v->kind == 2) v->kind = 1;
      break;
    default:
      break;
  }
}

std::string strip(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

enum class line_kind { empty, section, value, error };

line_kind classify(const std::string& raw, std::string* section, std::string* key, std::string* value) {
  const std::string line = strip(raw);
  if (line.empty() || line[0] == '#') return line_kind::empty;
  if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
    *section = lower(strip(line.substr(1, line.find(']') - 1)));
    return line_kind::section;
  }
  const size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return line_kind::error;
  *key = lower(strip(line.substr(0, eq)));
  if (key->empty()) return line_kind::error;
  const std::string rest = strip(line.substr(eq + 1));
  std::string v;
  if (rest.size() >= 2 && (rest[0] == '"' || rest[0] == '\'') &&
      rest.find(rest[0], 1) != std::string::npos) {
    v = rest.substr(1, rest.find(rest[0], 1) - 1);
  } else {
    v = strip(rest.substr(0, rest.find_first_of(";#")));
  }
  *value = v;
  return line_kind::value;
}

}  // namespace

const char* fw_part_type_name(int type) {
  return type >= 0 && type <= NZR_TYPE_MAX ? k_parts[type].name : "";
}

uint64_t nzr_image_cap(int type) {
  switch (type) {
    case NZR_CONTROLLER:
    case NZR_UEFI:
    case NZR_DP:
      return NZR_NOR_IMAGE_CAP;
    default:
      return NZR_AVR_IMAGE_CAP;
  }
}

void nzr_set_allocator(nzr_alloc_fn alloc, nzr_free_fn release) {
  g_alloc = alloc;
  g_free = release;
}

void nzr_version_clear(nzr_version* v) { *v = {0, 0, 0, 0, -1}; }

void nzr_version_parse(const char* text, nzr_version* v) {
  nzr_version_clear(v);
  if (!text) return;
  std::string s(text, strnlen(text, 128));
  const size_t us = s.rfind('_');
  if (us != std::string::npos) s = s.substr(us + 1);
  uint32_t nums[10] = {};
  int count = 0;
  size_t pos = 0;
  while (pos <= s.size() && count < 10) {
    const size_t dot = s.find('.', pos);
    const std::string number_text = s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    pos = dot == std::string::npos ? s.size() + 1 : dot + 1;
    if (number_text.empty()) continue;
    // A sign is no part of a version number.
    if (!std::isdigit(static_cast<unsigned char>(number_text[0]))) break;
    char* end = nullptr;
    const unsigned long n = std::strtoul(number_text.c_str(), &end, 0);
    if (*end != '\0') break;
    nums[count++] = static_cast<uint32_t>(n);
  }
  switch (count) {
    case 1:
      v->build = nums[0];
      v->kind = 2;
      break;
    case 3:
      *v = {nums[0], nums[1], nums[2], 0, 0};
      break;
    case 4:
      *v = {nums[0], nums[1], nums[2], nums[3], 1};
      break;
    default:
      break;
  }
}

void nzr_version_text(const nzr_version* v, char* out, size_t size) {
  if (!size) return;
  switch (v->kind) {
    case 0:
      std::snprintf(out, size, "%u.%u.%u", v->major, v->minor, v->micro);
      break;
    case 1:
      std::snprintf(out, size, "%u.%u.%u.%u", v->major, v->minor, v->micro, v->build);
      break;
    case 2:
      std::snprintf(out, size, "%u", v->build);
      break;
    default:
      out[0] = 0;
      break;
  }
}

dictionary* nzr_ini_load_buffer(char* text, int length) {
  dictionary* d = dictionary_new(128);
  if (!d || !text || length < 0) {
    if (d) dictionary_del(d);
    return nullptr;
  }
  std::string section;
  int line_no = 0;
  int errors = 0;
  size_t pos = 0;
  const size_t end = static_cast<size_t>(length);
  while (pos < end) {
    const char* start = text + pos;
    const void* nl = std::memchr(start, '\n', end - pos);
    const size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : end - pos;
    pos += len + 1;
    if (len == 0) continue;
    ++line_no;
    const std::string raw(start, len);
    std::string key;
    std::string value;
    std::string new_section;
    int stored = 0;
    switch (classify(raw, &new_section, &key, &value)) {
      case line_kind::empty:
        break;
      case line_kind::section:
        section = new_section;
        stored = dictionary_set(d, section.c_str(), nullptr);
        break;
      case line_kind::value:
        stored = dictionary_set(d, (section + ":" + key).c_str(), value.c_str());
        break;
      case line_kind::error:
        std::fprintf(stderr, "iniparser: syntax error in (%d):\n", line_no);
        std::fprintf(stderr, "-> %s\n", raw.c_str());
        ++errors;
        break;
    }
    if (stored != 0) {
      std::fprintf(stderr, "iniparser: memory allocation failure\n");
      dictionary_del(d);
      return nullptr;
    }
  }
  if (errors) {
    dictionary_del(d);
    return nullptr;
  }
  return d;
}

int nzr_init(nzr_archive* nzr, const char* path) {
  assert(nzr);
  nzr->info = nullptr;
  nzr->zip = nullptr;
  nzr->failure[0] = 0;
  if (!path) {
    set_failure(nzr, "no path");
    return -1;
  }
  unzFile zip = unzOpen64(path);
  if (!zip) {
    set_failure(nzr, "not a readable zip file");
    return -1;
  }
  uint8_t* text = nullptr;
  uint32_t size = 0;
  const std::string why = read_entry(zip, "INFO", NZR_INFO_CAP, &text, &size);
  if (!why.empty()) {
    set_failure(nzr, "entry INFO: %s", why.c_str());
    unzClose(zip);
    return -1;
  }
  dictionary* d = nullptr;
  {
    sem_guard guard;
    d = nzr_ini_load_buffer(reinterpret_cast<char*>(text), static_cast<int>(size));
  }
  buffer_free(text);
  if (!d) {
    set_failure(nzr, "entry INFO: does not parse");
    unzClose(zip);
    return -1;
  }
  nzr->info = d;
  nzr->zip = zip;
  if (!check_images(nzr)) {
    std::string keep = nzr->failure;
    nzr_fini(nzr);
    std::snprintf(nzr->failure, sizeof nzr->failure, "%s", keep.c_str());
    return -1;
  }
  return 0;
}

void nzr_fini(nzr_archive* nzr) {
  if (!nzr) return;
  if (nzr->info) dictionary_del(nzr->info);
  nzr->info = nullptr;
  if (nzr->zip) unzClose(static_cast<unzFile>(nzr->zip));
  nzr->zip = nullptr;
}

int nzr_open(nzr_archive* nzr, nzr_part* fw, const char* part_number, int type) {
  if (!fw) return -1;
  std::memset(fw, 0, sizeof *fw);
  nzr_version_clear(&fw->version);
  fw->type = type;
  if (!nzr || !nzr->info || !nzr->zip || !part_number || type < 0 || type > NZR_TYPE_MAX) return -1;
  const char* section = find_section(nzr, part_number);
  if (!section || !fill_part(nzr->info, section, type, fw)) return -1;
  const std::string why =
      read_entry(static_cast<unzFile>(nzr->zip), fw->file_name, nzr_image_cap(type), &fw->image, &fw->size);
  if (!why.empty()) return -1;
  merge_file_version(fw->file_name, &fw->version);
  return 0;
}

void nzr_close(nzr_part* fw) {
  if (!fw) return;
  buffer_free(fw->image);
  fw->image = nullptr;
}

int nzr_part_version(nzr_archive* nzr, const char* part_number, nzr_version* version, int type) {
  if (!version) return -1;
  nzr_version_clear(version);
  if (!nzr || !nzr->info || !part_number || type < 0 || type > NZR_TYPE_MAX) return -1;
  const char* section = find_section(nzr, part_number);
  nzr_part fw;
  std::memset(&fw, 0, sizeof fw);
  if (!section || !fill_part(nzr->info, section, type, &fw)) return -1;
  merge_file_version(fw.file_name, &fw.version);
  *version = fw.version;
  return 0;
}

int nzr_section_count(nzr_archive* nzr) {
  if (!nzr || !nzr->info) return -1;
  return iniparser_getnsec(nzr->info);
}

int nzr_describe_entry(nzr_archive* nzr, int type, int section_index, nzr_entry* entry) {
  if (!nzr || !entry || !nzr->info || !nzr->zip) return -1;
  if (section_index < 0 || section_index >= nzr_section_count(nzr)) return -1;
  if (type < 0 || type > NZR_TYPE_MAX) return -1;
  const char* section = iniparser_getsecname(nzr->info, section_index);
  if (!section || is_general(section)) return -1;
  const char* file = value_of(nzr->info, section, k_parts[type].file);
  if (!file || !entry_exists(static_cast<unzFile>(nzr->zip), file)) return -1;
  nzr_version v;
  nzr_version_parse(value_of(nzr->info, section, k_parts[type].version), &v);
  entry->file_name = file;
  entry->part_number = section;
  entry->type = type;
  nzr_version_text(&v, entry->version, sizeof entry->version);
  return 0;
}

int nzr_module_init(void) {
  if (g_sem_created || sem_init(&g_sem, 0, 1) != 0) {
    std::fflush(stdout);
    return -1;
  }
  g_sem_created = true;
  return 0;
}

void nzr_module_fini(void) {
  if (!g_sem_created) return;
  sem_destroy(&g_sem);
  g_sem_created = false;
}
