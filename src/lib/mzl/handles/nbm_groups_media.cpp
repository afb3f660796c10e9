// The flash-module handle's media, capacity and wear loaders: geometry and
// ECC figures, the split of LEBs into data and metadata, the packet budget
// and reserve, the selected LEB's erase count and flags, the LEB-map text,
// the groomer, the stored format, usage, the lifetime governor and the
// preallocation switch.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "mzl/handles/generated/mzl_api.h"
#include "mzl/handles/nbm_handle.h"
#include "vlx/tool.h"

namespace mzl {
namespace {

// Fills the handle's fields from driver requests and derives further figures from them. A typical
// loader sends a request on fd(), lets record_request note the outcome under a group number, and
// on success copies values from the zeroed record into fields keyed by the IDs below. Loaders that
// build on other figures call load_required_field first; load_reserve does this for geometry and
// format, then hands the values to reserve_figures for the packet arithmetic. The erase-count
// table and the set of bad LEBs stay on the handle between calls, so selecting another LEB reuses
// them until clear_cache or on_group_cleared drops them.
enum : uint32_t {
  ID_ACTIVE_MEDIA_PCT = 1,
  ID_ATOMIC_WRITES_AVAILABLE = 3,
  ID_EB_INDEX_TYPE = 43,
  ID_ECC_CHUNK_DATA_SIZE_BYTES = 44,
  ID_ECC_CHUNK_SIZE_BYTES = 45,
  ID_ECC_CORRECTABLE_BITS = 46,
  ID_ECC_EXPECTED_BITS = 47,
  ID_ECC_HW_CORRECTABLE_BITS = 48,
  ID_ENDURANCE_METER_RESET = 49,
  ID_FACTORY_SIZE_BYTES = 53,
  ID_FORMAT_UUID = 60,
  ID_FORMAT_VERSION = 61,
  ID_GEOM_BLOCK_MAX_BYTES = 93,
  ID_GEOM_BLOCK_MAX_BYTES_RAW = 94,
  ID_GEOM_BLOCK_NUM_PAGES = 95,
  ID_GEOM_NUM_BANKS = 96,
  ID_GEOM_NUM_DATA_PADS = 97,
  ID_GEOM_NUM_PARITY_PADS = 98,
  ID_GEOM_NUM_PLANES = 99,
  ID_GEOM_NUM_SLICES = 100,
  ID_GEOM_NUM_TOTAL_PADS = 101,
  ID_GEOM_PAGE_MAX_BYTES = 102,
  ID_GEOM_PAGE_MAX_BYTES_RAW = 103,
  ID_GEOM_PHYSICAL_PAGE_OOB_SIZE = 104,
  ID_GEOM_PHYSICAL_PAGE_SIZE = 105,
  ID_GOOD_DATA_LEB_COUNT = 106,
  ID_GOOD_DATA_LEB_PCT = 107,
  ID_GOOD_METADATA_LEB_COUNT = 108,
  ID_GOOD_METADATA_LEB_PCT = 109,
  ID_GROOMER_EFFECTIVENESS_AVG_A = 110,
  ID_GROOMER_EFFECTIVENESS_AVG_B = 111,
  ID_GROOMER_EFFECTIVENESS_AVG_C = 112,
  ID_GROOMER_ENABLED = 113,
  ID_GROOMER_HIGH_WATER = 114,
  ID_GROOMER_LOW_WATER = 115,
  ID_GROOMER_NUM_SAMPLES_A = 116,
  ID_GROOMER_NUM_SAMPLES_B = 117,
  ID_GROOMER_NUM_SAMPLES_C = 118,
  ID_GROOMER_STATE = 119,
  ID_LEB_MAPPING = 217,
  ID_LIFETIME_EXT_ENABLED = 223,
  ID_LIFETIME_EXT_TARGET_DATE = 224,
  ID_NV_DATA_SCAN_SKIPPED = 241,
  ID_PACKETS_AVAILABLE = 259,
  ID_PACKETS_MAX_PHYSICAL = 260,
  ID_PACKETS_MFR_REQUIRED = 261,
  ID_PACKETS_READ_ONLY_THRESHOLD = 262,
  ID_PACKETS_WRITE_REDUCED_THRESHOLD = 263,
  ID_PHYSICAL_SIZE_BYTES = 288,
  ID_PREALLOC_ENABLED = 296,
  ID_PREALLOC_RAM_REQUIRED_MB = 297,
  ID_PTRIM_AVAILABLE = 300,
  ID_RAM_USAGE_CURRENT_BYTES = 308,
  ID_RAM_USAGE_PEAK_BYTES = 309,
  ID_RATED_ENDURANCE_DAYS = 310,
  ID_RATED_ENDURANCE_TBYTES = 311,
  ID_RATED_WRITES_REMAINING_PERCENT = 312,
  ID_READONLY_THRESHOLD_PERCENT = 313,
  ID_REDUCED_WRITE_THRESHOLD_PERCENT = 314,
  ID_RESERVE_SPACE_PCT = 319,
  ID_RESERVE_STATUS = 320,
  ID_RESERVE_WARNING_THRESHOLD_PERCENT = 321,
  ID_SECTOR_COUNT = 325,
  ID_SECTOR_SIZE_BYTES = 326,
  ID_SELECTED_LEB_BAD = 328,
  ID_SELECTED_LEB_ERASE_COUNT = 329,
  ID_SELECTED_LEB_LWL_RETIRED = 330,
  ID_SERIAL_NUMBER = 331,
  ID_SESSION_COPIED_BYTES = 332,
  ID_SESSION_ERASED_BYTES = 333,
  ID_SESSION_READ_OPS = 334,
  ID_SESSION_WRITE_OPS = 335,
  ID_SIZE_BYTES = 338,
  ID_TOTAL_DATA_LEB_COUNT = 369,
  ID_TOTAL_GOOD_LEB_COUNT = 370,
  ID_TOTAL_LEB_COUNT = 371,
  ID_TOTAL_LOGICAL_BYTES_READ = 372,
  ID_TOTAL_LOGICAL_BYTES_WRITTEN = 373,
  ID_TOTAL_METADATA_LEB_COUNT = 374,
  ID_TOTAL_PHYSICAL_BYTES_READ = 375,
  ID_TOTAL_PHYSICAL_BYTES_WRITTEN = 376,
};

constexpr uint64_t kStateAttached = 2;
// load_data_device tests for this state after a failed request, so that the failure is reported as
// an invalid state rather than as a plain request error.
constexpr uint64_t kStateMinimal = 5;
constexpr const char *kPreallocKey = "VLX_PREALLOCATE_MEMORY";
// The per-chip map of an LEB-map entry: one 32-bit pad mask per bank and
// plane, 8 bytes per bank.
constexpr uint32_t kMapBanks = 8, kMapPlanes = 2, kMapPads = 32;
// Byte offset of the first pad mask inside an entry. The mask for bank 3, plane 1 sits at 16 + 8 *
// 3 + 4 * 1 = 44.
constexpr size_t kMapOffset = 16;

// Copies the bytes instead of casting the pointer, so an unaligned offset is no problem. Nothing
// here checks the range: the caller must make sure that off + 4 bytes lie inside the record. The
// value is read in host byte order.
uint32_t word_at(const void *rec, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
  return v;
}

uint16_t half_at(const void *rec, size_t off) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t *>(rec) + off, sizeof v);
  return v;
}

// The serial number is one item of the comma-separated list; a list with
// '*' in it names no module by itself.
bool listed_in(const std::string &list, const std::string &serial) {
  // An empty serial is refused up front because it would otherwise equal an empty item, such as
  // the middle one of "a,,b".
  if (list.empty() || serial.empty() || list.find('*') != std::string::npos) return false;
  size_t at = 0;
  while (true) {
    const size_t comma = list.find(',', at);
    const size_t end = comma == std::string::npos ? list.size() : comma;
    // Compares the whole item, not a prefix: in the list "123,45" the serial "12" does not match,
    // while "45" is found on the second pass, from offset 4 to the end. Blanks around an item
    // count as part of it.
    if (list.compare(at, end - at, serial) == 0) return true;
    if (comma == std::string::npos) return false;
    at = comma + 1;
  }
}

vlx_error_code_t zero_figure(const char *what, vlx_error_t *err) {
  const std::string text = std::string("The module reports ") + what + ".";
  return set_errorf(MZL_ERR_INTERNAL, err, text.c_str());
}

// Clamps a 128-bit intermediate to the largest 64-bit value, so an oversized figure stays huge
// instead of wrapping to a small one.
uint64_t saturated(unsigned __int128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(v);
}

// a * b / c without overflow of the product; saturates when the quotient
// does not fit.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  // The cast widens a before the multiplication, so the product is formed in 128 bits. c must not
  // be 0. With a = 10500, b = 1000 and c = 10000 the result is 1050; any fraction is dropped.
  return saturated(static_cast<unsigned __int128>(a) * b / c);
}

}  // namespace

// The table and the set live outside the stored fields, so they are dropped here before the base
// class clears the rest. The entry count goes to 0 together with the table it bounds.
vlx_error_code_t nbm_handle::clear_cache(vlx_error_t *err) {
  erase_counts_.reset();
  erase_count_entries_ = 0;
  mel_bad_lebs_.reset();
  return cachable_handle::clear_cache(err);
}

// Group numbers match those the loaders pass to record_request: 12 for the erase counts, 2 for the
// bad-LEB log. A buffer that outlived its group would feed old data to the next load.
void nbm_handle::on_group_cleared(uint16_t group) {
  if (group == 12) {
    erase_counts_.reset();
    erase_count_entries_ = 0;
  }
  if (group == 2) mel_bad_lebs_.reset();
}

vlx_error_code_t nbm_handle::load_geometry(vlx_error_t *err) {
  vortel_channel_info_arg rec{};
  const bool ok = uvxc_get_channel_info(fd(), 0, &rec) == 0;
  vlx_error_code_t r = record_request(15, ok, err);
  if (!ok) return r;
  // Only the low 16 bits of this word are taken as the LEB count, here and in reserve_figures, so
  // a count never exceeds 65535.
  const uint32_t lebs = word_at(&rec, VORTEL_CHINFO_EB_COUNT) & 0xFFFF;
  store_uint32_value(ID_TOTAL_LEB_COUNT, lebs);
  const struct {
    uint32_t id;
    size_t off;
  } words[] = {
      {ID_GEOM_NUM_PLANES, VORTEL_CHINFO_PLANES},
      {ID_GEOM_NUM_BANKS, VORTEL_CHINFO_BANKS},
      {ID_GEOM_NUM_DATA_PADS, VORTEL_CHINFO_DATA_PADS},
      {ID_GEOM_NUM_PARITY_PADS, VORTEL_CHINFO_PARITY_PADS},
      {ID_GEOM_NUM_TOTAL_PADS, VORTEL_CHINFO_TOTAL_PADS},
      {ID_GEOM_BLOCK_NUM_PAGES, VORTEL_CHINFO_PAGES_PER_EB},
      {ID_GEOM_BLOCK_MAX_BYTES, VORTEL_CHINFO_EB_BYTES},
      {ID_GEOM_BLOCK_MAX_BYTES_RAW, VORTEL_CHINFO_EB_RAW_BYTES},
      {ID_GEOM_PHYSICAL_PAGE_SIZE, VORTEL_CHINFO_PHYS_PAGE},
      {ID_GEOM_PHYSICAL_PAGE_OOB_SIZE, VORTEL_CHINFO_PAGE_OOB},
      {ID_GEOM_PAGE_MAX_BYTES, VORTEL_CHINFO_PAGE_BYTES},
      {ID_GEOM_PAGE_MAX_BYTES_RAW, VORTEL_CHINFO_PAGE_RAW_BYTES},
      {ID_ECC_CORRECTABLE_BITS, VORTEL_CHINFO_ECC_BITS},
      {ID_ECC_HW_CORRECTABLE_BITS, VORTEL_CHINFO_ECC_HW_BITS},
      {ID_ECC_CHUNK_DATA_SIZE_BYTES, VORTEL_CHINFO_ECC_CHUNK_DATA},
      {ID_ECC_CHUNK_SIZE_BYTES, VORTEL_CHINFO_ECC_CHUNK},
      {ID_ECC_EXPECTED_BITS, VORTEL_CHINFO_ECC_EXPECTED},
  };
  // Every figure in the table is a plain 32-bit word copied unchanged; a new one of that kind
  // needs just another row. Values that need scaling or masking are stored separately.
  for (const auto &w : words) store_uint32_value(w.id, word_at(&rec, w.off));
  // Thresholds come in hundredths of a percent.
  store_float_value(ID_REDUCED_WRITE_THRESHOLD_PERCENT, float(word_at(&rec, VORTEL_CHINFO_REDUCED_WRITE) / 100.0));
  // A raw value of 1050 becomes 10.5 percent.
  store_float_value(ID_RESERVE_WARNING_THRESHOLD_PERCENT,
                    float(word_at(&rec, VORTEL_CHINFO_RESERVE_WARNING) / 100.0));
  store_float_value(ID_READONLY_THRESHOLD_PERCENT, float(word_at(&rec, VORTEL_CHINFO_READ_ONLY) / 100.0));
  store_uint32_value(ID_GEOM_NUM_SLICES, 1);
  // Widened before multiplying, since the product easily passes 32 bits: blocks of 16777216 bytes
  // times 4096 LEBs give 68719476736.
  store_uint64_value(ID_PHYSICAL_SIZE_BYTES, uint64_t(word_at(&rec, VORTEL_CHINFO_EB_BYTES)) * lebs);
  return r;
}

vlx_error_code_t nbm_handle::load_data_device(vlx_error_t *err) {
  // A handle whose geometry cannot be loaded fails here, before any request for the data device is
  // sent.
  if (vlx_error_code_t r = load_required_field(ID_GEOM_BLOCK_MAX_BYTES, err)) return r;
  vortel_data_device_info_arg rec{};
  const bool ok = uvxc_get_data_device_info(fd(), &rec) == 0;
  // Saved because the state check below may change errno; it is put back before record_request so
  // that the recorded failure is that of the request.
  const int e = errno;
  if (!ok && check_state(kStateMinimal, nullptr) == 0) return set_group_result(5, MZL_ERR_INVALID_STATE, err);
  errno = e;
  vlx_error_code_t r = record_request(5, ok, err);
  if (!ok) return r;
  // A negative count means the scan failed. Both counts are taken before anything is stored, so a
  // failure in the second leaves no half-filled set of figures.
  const int64_t good_data = uvxc_count_usable_ebs(fd(), 0, uint16_t(rec.first_data_eb & 0xFFFF), rec.data_ebs);
  if (good_data < 0) return record_request(5, false, err);
  const int64_t good_meta = uvxc_count_usable_ebs(fd(), 0, uint16_t(rec.first_meta_eb & 0xFFFF), rec.meta_ebs);
  if (good_meta < 0) return record_request(5, false, err);
  store_uint32_value(ID_TOTAL_DATA_LEB_COUNT, rec.data_ebs);
  store_uint32_value(ID_GOOD_DATA_LEB_COUNT, uint32_t(good_data));
  store_uint32_value(ID_TOTAL_METADATA_LEB_COUNT, rec.meta_ebs);
  store_uint32_value(ID_GOOD_METADATA_LEB_COUNT, uint32_t(good_meta));
  store_uint32_value(ID_TOTAL_GOOD_LEB_COUNT, uint32_t(good_data + good_meta));
  // 950 usable LEBs out of 1000 give 95 percent. With no data LEBs the percentage is left unset,
  // whereas a module without metadata LEBs is shown at 100 percent just below.
  if (rec.data_ebs) store_float_value(ID_GOOD_DATA_LEB_PCT, float(good_data) / float(rec.data_ebs) * 100.0f);
  store_float_value(ID_GOOD_METADATA_LEB_PCT,
                    rec.meta_ebs ? float(good_meta) / float(rec.meta_ebs) * 100.0f : 100.0f);
  return r;
}

// Works out how many packets the module holds, how many the given format needs, and where the
// available capacity stands between the two. It stores no fields; results go to *out, which is
// written only once every check has passed, so on an error its contents must not be used.
vlx_error_code_t nbm_handle::reserve_figures(uint32_t sector_size, uint64_t sector_count, uint64_t eb_index_type,
                                             reserve_result *out, vlx_error_t *err) {
  if (vlx_error_code_t r = open(err)) return r;
  // Closes the handle on every path out of the function, early error returns included. It is
  // declared after open has succeeded, so a failed open is not followed by a close.
  struct closer {
    nbm_handle *h;
    ~closer() { h->close(nullptr); }
  } close_on_return{this};

  vortel_channel_info_arg info{};
  if (uvxc_get_channel_info(fd(), 0, &info) != 0) return translate_result(errno, err);
  vortel_capacity_arg cap{};
  if (uvxc_get_capacity(fd(), &cap) != 0) return translate_result(errno, err);

  // Any type other than 0 and 2 is treated as 1, the one mode that adds index sectors to the
  // needed capacity below.
  const uint64_t index_mode = eb_index_type == 0 ? 0 : eb_index_type == 2 ? 2 : 1;
  // A sector size of 0 means the caller has none to offer, and the module's own figure is used.
  const uint32_t s = sector_size ? sector_size : word_at(&info, VORTEL_CHINFO_SECTOR_SIZE);
  // Bytes one packet takes up in a block: the sector plus its overhead. The divisions below use
  // this size, not the bare sector size.
  const uint32_t o = s + word_at(&info, VORTEL_CHINFO_PACKET_OVERHEAD);
  const uint32_t t = word_at(&info, VORTEL_CHINFO_ECC_CHUNK_DATA);
  const uint32_t block = word_at(&info, VORTEL_CHINFO_EB_BYTES);
  const uint32_t lebs = word_at(&info, VORTEL_CHINFO_EB_COUNT) & 0xFFFF;
  // Nothing is divided by a figure of 0 and no figure wraps: a module that
  // reports one has no packet budget to give.
  if (s == 0) return zero_figure("a sector size of 0", err);
  if (t == 0) return zero_figure("an ECC chunk size of 0", err);
  if (lebs == 0) return zero_figure("an LEB count of 0", err);
  // Rounds 16584 bytes up to whole ECC chunks and adds one more chunk. For t = 512 that is 33
  // chunks, 16896 bytes, plus 512, so 17408.
  const uint64_t chunk_part = uint64_t(t) + uint64_t((uint64_t(t) + 16583) / t) * t;
  // Rounds 10000 bytes up to whole packets. With 528-byte packets that makes 19 packets, or 10032
  // bytes.
  const uint64_t packet_part = (uint64_t(o) + 9999) / o * o;
  // Signed, because a small block can be less than the two set-aside parts together; unsigned
  // arithmetic would turn that shortfall into an enormous room.
  const int64_t room = int64_t(block) - int64_t(chunk_part) - int64_t(packet_part);
  // Packets per block, less three. A 16777216-byte block with the 17408 and 10032 bytes above
  // taken off leaves 16749776 bytes, which is 31723 packets of 528 bytes, so p is 31720. A result
  // of 0 or below is refused on the next line, and the figures after it can rely on p being
  // positive.
  const int64_t p = room < 0 ? -1 : room / int64_t(o) - 3;
  if (p <= 0) return zero_figure("a block size too small to hold a packet", err);

  const int64_t max_physical = p * int64_t(lebs);
  const int64_t mfr_reserve = int64_t(word_at(&info, VORTEL_CHINFO_MFR_RESERVE));
  // The reserve is in hundredths of a percent, and two blocks' worth of packets come off the rest.
  // With p = 100, 1000 LEBs and a reserve of 1000, this is 9000 * 100000 / 10000 - 200 = 89800.
  // The result can be negative on a module with very few LEBs, which is why it stays signed.
  const int64_t mfr_required = (10000 - mfr_reserve) * max_physical / 10000 - 2 * p;
  // An 8-byte index entry per sector, in whole sectors.
  const unsigned __int128 index_sectors =
      index_mode == 1 ? (static_cast<unsigned __int128>(sector_count) * 8 + s - 1) / s : 0;
  // Sectors the format has to hold, index included. One million 512-byte sectors in mode 1 need
  // 8000000 / 512 = 15625 index sectors, so 1015625 in all.
  const uint64_t needed = saturated(index_sectors + sector_count);
  // Adding 10000 to the threshold turns it into a factor above 1: a threshold of 500 asks for 105
  // percent of the needed sectors. The read-only limit is formed the same way from its own figure.
  const uint64_t write_reduced = mul_div(uint64_t(word_at(&info, VORTEL_CHINFO_REDUCED_WRITE)) + 10000, needed, 10000);
  const uint64_t read_only = mul_div(uint64_t(word_at(&info, VORTEL_CHINFO_READ_ONLY)) + 10000, needed, 10000);
  const uint64_t denominator = uint64_t(mfr_required) - write_reduced;
  if (denominator == 0)
    return zero_figure("a required capacity equal to the write-reduced threshold, which leaves no reserve range", err);

  // The position of the available capacity on the range from the write-reduced threshold, 0
  // percent, to the manufacturer's required capacity, 100 percent. With 1500 available, a
  // threshold of 1000 and 2000 required, it is 50. The difference is read as signed so that a
  // capacity below the threshold comes out negative and is clamped to 0 rather than to 100.
  float pct = float(int64_t(cap.capacity - write_reduced)) / float(denominator) * 100.0f;
  if (!(pct > 0)) pct = 0;
  if (pct > 100) pct = 100;
  out->available = cap.capacity;
  out->max_physical = max_physical;
  out->mfr_required = mfr_required;
  out->write_reduced_threshold = write_reduced;
  out->read_only_threshold = read_only;
  out->reserve_pct = pct;
  const float warning = float(word_at(&info, VORTEL_CHINFO_RESERVE_WARNING)) / 100.0f;
  // 2 means nothing of the reserve is left, 1 that it is below the warning level, 0 that it is at
  // or above it. With a raw warning figure of 1000, which is 10 percent, a reserve of 5 gives 1
  // and exactly 10 gives 0.
  out->reserve_status = pct <= 0 ? 2 : pct < warning ? 1 : 0;
  // Bit 0 of the flags tells whether the percentage means anything; load_reserve stores the
  // percentage only when it is set.
  out->active_media = (cap.flags & 1u) != 0;
  out->active_media_pct = float(cap.active_media_pct & 0xFFu);
  return 0;
}

vlx_error_code_t nbm_handle::load_reserve(vlx_error_t *err) {
  // Three of these fields feed the calculation; the others are only required to be loadable. The
  // first that cannot be loaded ends the work, and its error becomes the recorded result of group
  // 19 too.
  for (uint32_t id : {ID_SECTOR_COUNT, ID_SECTOR_SIZE_BYTES, ID_PHYSICAL_SIZE_BYTES, ID_EB_INDEX_TYPE,
                      ID_PTRIM_AVAILABLE, ID_ATOMIC_WRITES_AVAILABLE})
    if (vlx_error_code_t r = load_required_field(id, err)) return set_group_result(19, r, nullptr);
  uint64_t count = 0, index_type = 0;
  uint32_t size = 0;
  get_uint64_value(ID_SECTOR_COUNT, &count);
  get_uint32_value(ID_SECTOR_SIZE_BYTES, &size);
  get_uint64_value(ID_EB_INDEX_TYPE, &index_type);
  reserve_result f;
  // The record keeps the figures' own message; only the result is recorded.
  vlx_error_code_t r = reserve_figures(size, count, index_type, &f, err);
  set_group_result(19, r, nullptr);
  if (r) return r;
  store_uint64_value(ID_PACKETS_MAX_PHYSICAL, uint64_t(f.max_physical));
  // A negative requirement is stored as 0, since the cast alone would make it an enormous packet
  // count.
  store_uint64_value(ID_PACKETS_MFR_REQUIRED, f.mfr_required > 0 ? uint64_t(f.mfr_required) : 0);
  store_uint64_value(ID_PACKETS_WRITE_REDUCED_THRESHOLD, f.write_reduced_threshold);
  store_uint64_value(ID_PACKETS_READ_ONLY_THRESHOLD, f.read_only_threshold);
  store_uint64_value(ID_PACKETS_AVAILABLE, f.available);
  store_float_value(ID_RESERVE_SPACE_PCT, f.reserve_pct);
  store_uint64_value(ID_RESERVE_STATUS, f.reserve_status);
  if (f.active_media) store_float_value(ID_ACTIVE_MEDIA_PCT, f.active_media_pct);
  return 0;
}

// Fetches the counts of all LEBs with one request and keeps them, then picks out the selected one.
// A later call for another LEB reads the kept table without asking the driver again.
vlx_error_code_t nbm_handle::load_selected_leb_erase_count(vlx_error_t *err) {
  if (vlx_error_code_t r = load_required_field(ID_TOTAL_LEB_COUNT, err)) return r;
  if (!erase_counts_) {
    uint32_t lebs = 0;
    get_uint32_value(ID_TOTAL_LEB_COUNT, &lebs);
    // The driver writes a header followed by one 32-bit count per LEB into the same buffer.
    // Measuring the header in 32-bit words lets one array serve for both: the count of LEB 5 is at
    // index header + 5.
    const size_t header = sizeof(vortel_erase_counts_arg) / sizeof(uint32_t);
    std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[header + lebs]());
    if (!table) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
    auto *rec = reinterpret_cast<vortel_erase_counts_arg *>(table.get());
    rec->channel = 0;
    // Tells the driver how many counts the buffer has room for; it must agree with the size
    // allocated above.
    rec->capacity = lebs;
    if (uvxc_get_erase_counts(fd(), rec) != 0) return record_request(12, false, err);
    // Kept only after the request has succeeded, together with its length. The length guards the
    // lookup below, so the two must change together.
    erase_counts_ = std::move(table);
    erase_count_entries_ = lebs;
  }
  // Not recorded: the next read looks again with the LEB then selected.
  if (selected_leb_ >= erase_count_entries_) return set_error(MZL_ERR_INVALID_LEB, err);
  const size_t header = sizeof(vortel_erase_counts_arg) / sizeof(uint32_t);
  store_uint32_value(ID_SELECTED_LEB_ERASE_COUNT, erase_counts_[header + selected_leb_]);
  return 0;
}

vlx_error_code_t nbm_handle::load_selected_leb_retired(vlx_error_t *err) {
  // The request names an LEB in 16 bits; a larger number is no LEB, not
  // the LEB its low bits name.
  if (selected_leb_ > 0xFFFF) return set_group_result(24, MZL_ERR_INVALID_INPUT, err);
  vortel_ebmap_entry_arg rec{};
  const bool ok = uvxc_get_ebmap_entry(fd(), 0, uint16_t(selected_leb_), &rec) == 0;
  vlx_error_code_t r = record_request(24, ok, err);
  // Any nonzero flag is stored as 1. The entry is fetched anew on each call, as nothing but the
  // field itself is kept.
  if (ok) store_uint8_value(ID_SELECTED_LEB_LWL_RETIRED, rec.flag != 0);
  return r;
}

// Builds the set of bad LEBs from the module's event log on the first call, then answers for the
// selected LEB by a lookup in that set. A malformed log ends in an I/O error recorded for group 2.
vlx_error_code_t nbm_handle::load_selected_leb_bad(vlx_error_t *err) {
  if (!mel_bad_lebs_) {
    size_t received = 0;
    // The log belongs to this function and must go back through uvxc_free, which the pointer's
    // deleter does on every return path.
    std::unique_ptr<uint8_t, void (*)(void *)> log(static_cast<uint8_t *>(uvxc_mel_get_log_sized(fd(), &received)),
                                                   uvxc_free);
    if (!log) return record_request(2, false, err);
    std::unique_ptr<std::set<uint16_t>> bad(new (std::nothrow) std::set<uint16_t>());
    if (!bad) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
    const uint8_t *b = log.get();
    // The walk trusts neither the log's length beyond what arrived nor an
    // entry's length beyond the log.
    const size_t total = received >= 4 ? word_at(b, 0) : 0;
    // The shorter of the length the log states and the length received. A log that states 4096
    // bytes of which 1000 arrived is walked up to byte 1000.
    const size_t end = total < received ? total : received;
    if (end < VORTEL_MEL_HEADER_BYTES) return set_group_result(2, MZL_ERR_IO, err);
    struct entry {
      uint8_t type, subtype;
      size_t length;
    };
    // Decodes the entry header at the given offset and accepts it only if the entry lies wholly
    // before end. Callers pass an offset below end, so the subtraction cannot wrap.
    auto read_entry = [&](size_t at, entry *e) {
      if (end - at < 4) return false;
      const uint16_t tag = half_at(b, at), length = half_at(b, at + 2);
      // The length includes the 4 header bytes. Refusing anything shorter also guarantees that the
      // walk moves forward; a length of 0 would otherwise keep it on the same entry forever.
      if (length < 4 || length > end - at) return false;
      *e = {uint8_t(tag >> 8), uint8_t(tag & 0xFF), length};
      // The tag holds the type in its high byte and the subtype in its low one, so 0x0201 was
      // split into type 2, subtype 1.
      return true;
    };
    size_t at = VORTEL_MEL_HEADER_BYTES;
    while (at < end) {
      entry e{};
      if (!read_entry(at, &e)) return set_group_result(2, MZL_ERR_IO, err);
      at += e.length;
      if (e.type != 1 || e.subtype != 1) continue;
      // An entry that names an LEB needs two bytes beyond its header to hold the number.
      if (e.length < 6) return set_group_result(2, MZL_ERR_IO, err);
      // The offset has already moved past the entry, so its length is taken off again to reach the
      // LEB number at byte 4.
      const uint16_t leb = half_at(b, at - e.length + 4);
      // The entries that follow belong to this LEB up to the next entry of
      // type 0; a retirement among them marks it bad.
      while (at < end) {
        entry f{};
        if (!read_entry(at, &f)) return set_group_result(2, MZL_ERR_IO, err);
        at += f.length;
        if (f.type == 0) break;
        if (f.type == 2 && f.subtype == 1) {
          bad->insert(leb);
          break;
        }
      }
    }
    // Handed over only after the whole log has been walked. An error halfway leaves no set behind,
    // so a partial one can never pass for the full answer.
    mel_bad_lebs_ = std::move(bad);
  }
  // The range test comes before the cast; without it LEB 65541 would be looked up as LEB 5.
  store_uint8_value(ID_SELECTED_LEB_BAD, selected_leb_ <= 0xFFFF && mel_bad_lebs_->count(uint16_t(selected_leb_)));
  return 0;
}

// Renders the map as a text table with one column per chip and one row per LEB. The open at the
// top has to be matched by a close on every later return, which is done by hand here.
vlx_error_code_t nbm_handle::load_leb_mapping(vlx_error_t *err) {
  if (vlx_error_code_t r = open(err)) return r;
  vlx_error_t own{};
  // The code below reads the error's code and domain, so a local record stands in when the caller
  // passes none.
  vlx_error_t *e = err ? err : &own;
  // The C functions receive an untyped pointer, which loses the class. Converting to the
  // handle_base part first fixes which address is passed, as a base need not start at the address
  // of the whole object.
  void *self = static_cast<handle_base *>(this);
  uint32_t lebs = 0, banks = 0, planes = 0, pads = 0;
  const struct {
    uint8_t (*has)(mzl_handle_t, vlx_error_t *);
    uint32_t (*get)(mzl_handle_t, vlx_error_t *);
    uint32_t *out;
  } inputs[] = {{mzl_has_total_leb_count, mzl_total_leb_count, &lebs},
                {mzl_has_geom_num_banks, mzl_geom_num_banks, &banks},
                {mzl_has_geom_num_planes, mzl_geom_num_planes, &planes},
                {mzl_has_geom_num_total_pads, mzl_geom_num_total_pads, &pads}};
  for (const auto &in : inputs) {
    // The code and domain left in the error record by the failed query become this function's own
    // result.
    if (!in.has(self, e)) {
      close(nullptr);
      return make_result(uint32_t(e->code), uint32_t(e->domain));
    }
    *in.out = in.get(self, e);
  }
  // Each column reads one bit of an entry's chip map; a geometry wider than
  // the map has columns the entry cannot describe.
  if (banks > kMapBanks || planes > kMapPlanes || pads > kMapPads) {
    close(nullptr);
    return set_errorf(MZL_ERR_INTERNAL, err, "The module's geometry is wider than its LEB map entries.");
  }
  std::string text, row;
  char cell[32];
  // Writes one heading line by asking value for the number in each column. The loops run bank,
  // plane, pad from outermost to innermost, and the data rows below must use the same order or the
  // columns no longer match their headings.
  auto header = [&](const char *label, auto value) {
    std::snprintf(cell, sizeof cell, "%8s |", label);
    row = cell;
    uint32_t chip = 0;
    for (uint32_t bank = 0; bank < banks; ++bank)
      for (uint32_t plane = 0; plane < planes; ++plane)
        for (uint32_t pad = 0; pad < pads; ++pad, ++chip) {
          std::snprintf(cell, sizeof cell, " %3u", value(bank, plane, pad, chip));
          row += cell;
        }
    text += row + "\n";
  };
  header("Bank", [](uint32_t b, uint32_t, uint32_t, uint32_t) { return b; });
  header("Plane", [](uint32_t, uint32_t p, uint32_t, uint32_t) { return p; });
  header("Pad", [](uint32_t, uint32_t, uint32_t d, uint32_t) { return d; });
  header("Chip", [](uint32_t, uint32_t, uint32_t, uint32_t c) { return c; });
  // Ten dashes cover the label part, and four cover each column, since a cell is a space and three
  // digits. Two banks, one plane and 16 pads make 32 columns, hence 128 further dashes.
  text += "----------" + std::string(size_t(banks) * planes * pads * 4, '-') + "\n";

  for (uint32_t leb = 0; leb < lebs; ++leb) {
    std::snprintf(cell, sizeof cell, "%6u", leb);
    text += cell;
    vortel_ebmap_entry_arg rec{};
    // A failed entry costs only its own row: the reason is written in place of the bits and the
    // table goes on with the next LEB.
    if (uvxc_get_ebmap_entry(fd(), 0, uint16_t(leb), &rec) != 0) {
      text += std::string(" unavailable (") + mzl_strerror(errno) + ")\n";
      continue;
    }
    const char status = rec.status == 0 ? ' ' : rec.status == 1 ? '*' : rec.status == 2 ? '!' : '?';
    // Six digits, a space, the status character and the bar make ten characters, the width of the
    // label in the heading lines.
    text += std::string(" ") + status + " |";
    for (uint32_t bank = 0; bank < banks; ++bank)
      for (uint32_t plane = 0; plane < planes; ++plane) {
        // The width check made earlier keeps this offset within the map's 8 banks and 2 planes,
        // and keeps the shift by pad below 32.
        const uint32_t mask = word_at(&rec, kMapOffset + 8 * bank + 4 * plane);
        for (uint32_t pad = 0; pad < pads; ++pad) {
          std::snprintf(cell, sizeof cell, " %3u", (mask >> pad) & 1u);
          text += cell;
        }
      }
    text += "\n";
  }
  // The length passed counts the terminating zero as well.
  replace_string_value(ID_LEB_MAPPING, text.c_str(), uint32_t(text.size() + 1));
  close(nullptr);
  return 0;
}

vlx_error_code_t nbm_handle::load_groomer(vlx_error_t *err) {
  // The state is checked before the request goes out, and a module in the wrong state gets that
  // error with nothing recorded here for group 17.
  if (vlx_error_code_t r = check_state(kStateAttached, err)) return r;
  vortel_groomer_info_arg rec{};
  const bool ok = uvxc_get_groomer_info(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(17, ok, err);
  if (!ok) return r;
  store_uint8_value(ID_GROOMER_ENABLED, rec.enabled);
  // A state outside 0 to 7 is left unset instead of being stored as an unknown value; the other
  // figures are stored all the same.
  if (rec.state >= 0 && rec.state <= 7) store_uint64_value(ID_GROOMER_STATE, uint64_t(rec.state));
  store_uint64_value(ID_GROOMER_LOW_WATER, rec.low_water);
  store_uint64_value(ID_GROOMER_HIGH_WATER, rec.high_water);
  store_uint32_value(ID_GROOMER_NUM_SAMPLES_A, rec.samples[0]);
  store_uint32_value(ID_GROOMER_NUM_SAMPLES_B, rec.samples[1]);
  store_uint32_value(ID_GROOMER_NUM_SAMPLES_C, rec.samples[2]);
  // The averages arrive in hundredths, so 250 is stored as 2.5.
  store_float_value(ID_GROOMER_EFFECTIVENESS_AVG_A, float(rec.effectiveness[0] / 100.0));
  store_float_value(ID_GROOMER_EFFECTIVENESS_AVG_B, float(rec.effectiveness[1] / 100.0));
  store_float_value(ID_GROOMER_EFFECTIVENESS_AVG_C, float(rec.effectiveness[2] / 100.0));
  return r;
}

vlx_error_code_t nbm_handle::load_format_params(vlx_error_t *err) {
  vortel_format_params_arg rec{};
  const bool ok = uvxc_get_format_params(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(42, ok, err);
  if (!ok) return r;
  // The parameters of a format that did not finish describe nothing the
  // module can attach: the module shows no format and no size.
  if (format_interrupted()) {
    rec.format_version = 0;
    rec.sector_count = 0;
  }
  // Version 0 stands for no format, so neither a version nor a UUID is shown. The UUID text takes
  // 36 characters and a terminator.
  if (rec.format_version) {
    store_uint16_value(ID_FORMAT_VERSION, rec.format_version);
    char uuid[37];
    mzl_uuid_unparse(rec.format_uuid, uuid);
    store_string_value(ID_FORMAT_UUID, uuid, 37);
  }
  const uint64_t count = rec.sector_count;
  const uint32_t size = rec.sector_size;
  uint64_t bytes = 0;
  // A size that does not fit 64 bits is not a size.
  const bool fits = !__builtin_mul_overflow(count, uint64_t(size), &bytes);
  // Without a format version the size is still stored if both count and sector size are nonzero.
  // After an interrupted format both version and count are 0, so the size and sector count stay
  // unset, and load_reserve asks for the sector count.
  if (fits && (rec.format_version || (count && size))) {
    store_uint64_value(ID_SIZE_BYTES, bytes);
    store_uint64_value(ID_SECTOR_COUNT, count);
    // A nonzero product means the sector size is nonzero too, so the divisions below cannot divide
    // by 0.
    if (bytes) {
      // The host memory, in megabytes, the driver preallocates for this
      // format: 12.701 bytes per sector-sized unit of the size.
      const double scaled = double(bytes) * 12.701;
      const double divisor = double(size) * 1000000.0;
      // Converting a double of 2 to the 64th or more to uint64_t is undefined, so larger values
      // are divided as floating point first. For 1000000000000 bytes in 512-byte sectors the
      // result is 24806, the fraction dropped.
      const uint64_t mb = scaled < 18446744073709551616.0 ? uint64_t(scaled) / (uint64_t(size) * 1000000u)
                                                          : uint64_t(scaled / divisor);
      store_uint64_value(ID_PREALLOC_RAM_REQUIRED_MB, mb);
    }
  }
  store_uint32_value(ID_SECTOR_SIZE_BYTES, size);
  // An index type other than 1 or 2 is stored as 0, which reserve_figures takes as needing no
  // index sectors.
  store_uint64_value(ID_EB_INDEX_TYPE, rec.index_type == 1 || rec.index_type == 2 ? rec.index_type : 0);
  store_uint8_value(ID_PTRIM_AVAILABLE, rec.ptrim_available);
  store_uint8_value(ID_ATOMIC_WRITES_AVAILABLE, rec.atomic_writes_available);
  return r;
}

vlx_error_code_t nbm_handle::load_format_features(vlx_error_t *err) {
  vortel_format_features_arg rec{};
  const bool ok = uvxc_get_format_features(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(35, ok, err);
  if (!ok) return r;
  store_uint8_value(ID_ENDURANCE_METER_RESET, rec.endurance_meter_reset != 0);
  store_uint8_value(ID_NV_DATA_SCAN_SKIPPED, rec.nv_data_scan_skipped != 0);
  return r;
}

vlx_error_code_t nbm_handle::load_factory_size(vlx_error_t *err) {
  // An all-zero proposal asks for the default format.
  vortel_format_check_arg rec{};
  const bool ok = uvxc_format_check(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(16, ok, err);
  if (ok) store_uint64_value(ID_FACTORY_SIZE_BYTES, rec.default_capacity);
  return r;
}

// Stores the lifetime and session counters, then adds the remaining rated writes if the module has
// an endurance rating.
vlx_error_code_t nbm_handle::load_usage(vlx_error_t *err) {
  vortel_usage_stats_arg rec{};
  const bool ok = uvxc_get_usage_stats(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(38, ok, err);
  if (!ok) return r;
  store_uint64_value(ID_TOTAL_PHYSICAL_BYTES_WRITTEN, rec.physical_written);
  store_uint64_value(ID_TOTAL_LOGICAL_BYTES_WRITTEN, rec.logical_written);
  store_uint64_value(ID_TOTAL_PHYSICAL_BYTES_READ, rec.physical_read);
  store_uint64_value(ID_TOTAL_LOGICAL_BYTES_READ, rec.logical_read);
  store_uint64_value(ID_SESSION_WRITE_OPS, rec.write_ops);
  store_uint64_value(ID_SESSION_READ_OPS, rec.read_ops);
  store_uint64_value(ID_SESSION_ERASED_BYTES, rec.erased_bytes);
  store_uint64_value(ID_SESSION_COPIED_BYTES, rec.copied_bytes);
  store_uint64_value(ID_RAM_USAGE_CURRENT_BYTES, rec.ram_current);
  store_uint64_value(ID_RAM_USAGE_PEAK_BYTES, rec.ram_peak);
  store_uint32_value(ID_RATED_ENDURANCE_DAYS, rec.rated_endurance_days);
  uint32_t rating = 0;
  // The rating is optional: its error is not passed on, and without a nonzero rating the counters
  // still count as loaded while the percentage stays unset.
  if (load_required_field(ID_RATED_ENDURANCE_TBYTES, nullptr) == 0 && get_uint32_value(ID_RATED_ENDURANCE_TBYTES, &rating) &&
      rating) {
    uint8_t valid = 0;
    const double pct = mzl_remaining_life_pct(int64_t(rec.physical_written), rating, &valid);
    // The helper reports through valid whether its percentage can be used; if not, the field is
    // left out rather than set to a made-up number.
    if (valid) store_float_value(ID_RATED_WRITES_REMAINING_PERCENT, float(pct));
  }
  return r;
}

vlx_error_code_t nbm_handle::load_lifetime_ext(vlx_error_t *err) {
  vortel_governor_arg rec{};
  const bool ok = uvxc_get_governor(fd(), &rec) == 0;
  vlx_error_code_t r = record_request(23, ok, err);
  if (!ok) return r;
  // The driver's byte says "not enabled".
  store_uint8_value(ID_LIFETIME_EXT_ENABLED, rec.flag == 0);
  store_int64_value(ID_LIFETIME_EXT_TARGET_DATE, rec.target_date);
  return r;
}

// The setting is one text value shared by modules, a list of serial numbers, so the module's own
// serial must be loaded before the answer can be worked out.
vlx_error_code_t nbm_handle::load_prealloc(vlx_error_t *err) {
  if (vlx_error_code_t r = load_required_field(ID_SERIAL_NUMBER, err)) return r;
  std::unique_ptr<uvxc_config_entry> entry(new (std::nothrow) uvxc_config_entry());
  if (!entry) return set_error(MZL_ERR_OUT_OF_MEMORY, err);
  std::snprintf(entry->key, sizeof entry->key, "%s", kPreallocKey);
  entry->type = VORTEL_CONFIG_TEXT;
  // Cleared so that the test after the call can tell whether the call itself set errno, not
  // something that ran earlier.
  errno = 0;
  const int rc = uvxc_config_get(fd(), entry.get());
  // A failure that left errno at 0 would be recorded without a cause. A positive return value is
  // then taken as the error number, so 22 becomes errno 22, and a negative one becomes EIO.
  if (rc != 0 && errno == 0) errno = rc > 0 ? rc : EIO;
  const bool ok = rc == 0;
  vlx_error_code_t r = record_request(4, ok, err);
  if (!ok) return r;
  const char *serial = nullptr;
  get_string_value(ID_SERIAL_NUMBER, &serial);
  // The length is bounded by the array, because a text that fills it completely has no terminating
  // zero to stop at.
  const std::string list(entry->current.text, strnlen(entry->current.text, sizeof entry->current.text));
  // A missing serial is passed as an empty string, which listed_in answers with false, so the
  // field is stored as 0.
  store_uint8_value(ID_PREALLOC_ENABLED, listed_in(list, serial ? serial : ""));
  return r;
}

}  // namespace mzl
