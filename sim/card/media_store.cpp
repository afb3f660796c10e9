#include "card/media_store.h"

#include <atomic>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace card {

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// A refusal whose line says it all (the file, what is wrong, the sizes).
class Refusal : public std::system_error {
 public:
  Refusal(int e, std::string line) : std::system_error(e, std::generic_category()), line_(std::move(line)) {}
  const char *what() const noexcept override { return line_.c_str(); }

 private:
  std::string line_;
};

std::string u64(uint64_t v) { return std::to_string(static_cast<unsigned long long>(v)); }

int reserve_range(int fd, uint64_t off, uint64_t len) {
  int rc;
  do {
    rc = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(off), off_t(len));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

bool pread_all(int fd, uint8_t *buf, size_t len, uint64_t off) {
  while (len) {
    ssize_t n = ::pread(fd, buf, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {  // past the end of the file: a hole
      std::fill(buf, buf + len, uint8_t(0));
      return true;
    }
    buf += n;
    len -= size_t(n);
    off += uint64_t(n);
  }
  return true;
}

bool pwrite_all(int fd, const uint8_t *buf, size_t len, uint64_t off) {
  while (len) {
    ssize_t n = ::pwrite(fd, buf, len, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    buf += n;
    len -= size_t(n);
    off += uint64_t(n);
  }
  return true;
}

// The hold-up area after the NAND's bytes: a header (magic, the NAND's
// bytes, the current slot's number), then two slots of kSlotBytes, slot
// number n in slot n % 2. A slot starts with its magic, number and length.
constexpr uint64_t kAreaMagic = 0x31444c4f48584c56ull;  // "VLXHOLD1"
constexpr uint64_t kHeaderBytes = 4096;
constexpr uint64_t kSlotHeader = 32;
constexpr uint64_t kSlotBytes = MediaStore::kSavedStateMax + kSlotHeader + 32;

struct AreaHeader {
  uint64_t magic, nand_bytes, seq;
};
struct SlotHeader {
  uint64_t magic, seq, length, nand_bytes;
};
static_assert(sizeof(SlotHeader) == kSlotHeader);

uint64_t slot_offset(uint64_t nand_bytes, uint64_t seq) { return nand_bytes + kHeaderBytes + (seq % 2) * kSlotBytes; }

uint64_t machine_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : 0;
}

// Every page of the mapping present, so that no program or read takes a
// fault that allocates and zeroes a page on its first touch. Populated for
// reading: a write-populate would dirty the whole file at open (the start
// then waits on writing the card's size in zeros to disk, and the file is
// allocated whole), and the kernel write-protects a shared file page again
// each time writeback cleans it, so it would spare only the first
// writeback's faults. Where the kernel cannot populate, a read of each
// page does it.
void prefault(uint8_t *m, uint64_t len) {
#ifdef MADV_POPULATE_READ
  if (::madvise(m, size_t(len), MADV_POPULATE_READ) == 0) return;
#endif
  const uint64_t step = uint64_t(::sysconf(_SC_PAGESIZE));
  uint8_t sum = 0;
  for (uint64_t at = 0; at < len; at += step) sum = uint8_t(sum + *static_cast<volatile uint8_t *>(m + at));
  (void)sum;
}

std::atomic<bool> g_default_prefault{false};

}  // namespace

void MediaStoreOptions::set_default_prefault(bool on) { g_default_prefault.store(on); }
bool MediaStoreOptions::default_prefault() { return g_default_prefault.load(); }

bool MediaStoreOptions::default_reserve_on_write() {
  static const bool on = [] {
    const char *v = std::getenv("VLX_MEDIA_RESERVE");
    return v != nullptr && std::strcmp(v, "write") == 0;
  }();
  return on;
}

std::unique_ptr<MediaStore> MediaStore::open(const std::string &path, uint64_t bytes, uint32_t page_bytes,
                                             const Options &opt) {
  if (page_bytes == 0 || bytes % page_bytes != 0)
    throw std::invalid_argument("media size must be a whole number of pages");
  return open(MediaFile::open(path), bytes, page_bytes, opt);
}

std::unique_ptr<MediaStore> MediaStore::open(std::shared_ptr<MediaFile> file, uint64_t bytes, uint32_t page_bytes,
                                             const Options &opt) {
  if (page_bytes == 0 || bytes % page_bytes != 0)
    throw std::invalid_argument("media size must be a whole number of pages");
  // The file is locked before this first look at it.
  const std::string &path = file->path();
  const int fd = file->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("cannot stat media file", path);
  uint64_t saved_seq = 0;
  const uint64_t had = uint64_t(st.st_size);
  if (had > bytes) {
    // Only this card's hold-up area may follow the NAND's bytes.
    AreaHeader h{};
    const bool ours = had <= bytes + kHeaderBytes + 2 * kSlotBytes &&
                      pread_all(fd, reinterpret_cast<uint8_t *>(&h), sizeof h, bytes) && h.magic == kAreaMagic &&
                      h.nand_bytes == bytes;
    if (!ours) {
      errno = EFBIG;
      fail("media file is larger than the card:", path);
    }
    saved_seq = h.seq;
  }
  // An empty file is a new card's; a shorter one was cut or is another
  // card's, and growing it would serve erased pages where data was.
  if (had != 0 && had < bytes)
    throw Refusal(EINVAL, "media file " + path + " is smaller than the card (" + u64(had) + " of " + u64(bytes) +
                              " bytes)");
  if (had == 0 && ::ftruncate(fd, off_t(bytes)) != 0) fail("cannot size media file", path);
  bool reserved = false, on_write = false, first_reserved = false;
  std::string cannot;
  if (opt.reserve) {
    // Whole at open, or on write: then the first stretch shows whether the
    // file system reserves at all, and a later stretch without room fails
    // its programs.
    struct statvfs fs {};
    const uint64_t free_bytes = ::fstatvfs(fd, &fs) == 0 ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
    const uint64_t allocated = std::min<uint64_t>(uint64_t(st.st_blocks) * 512, bytes);
    const int e = reserve_range(fd, 0, opt.reserve_on_write ? std::min<uint64_t>(bytes, kReserveChunk) : bytes);
    const bool no_room = e == ENOSPC || e == EDQUOT;
    if (opt.reserve_on_write && (e == 0 || no_room)) {
      on_write = true;
      first_reserved = e == 0;
    } else if (e == 0) {
      reserved = true;
    } else if (no_room) {
      if (had == 0) (void)::ftruncate(fd, 0);  // left as found: empty
      throw Refusal(e, "media file " + path + " needs " + u64(bytes - allocated) +
                           " bytes more on its file system to reserve the card's " + u64(bytes) + ", and " +
                           u64(free_bytes) + " are free");
    } else if (e == EOPNOTSUPP || e == ENOSYS) {
      cannot = "media file " + path +
               ": its file system cannot reserve space; the card programs through system calls, and a full disk "
               "fails its programs";
    } else {
      errno = e;
      fail("cannot reserve the card's bytes in media file", path);
    }
  }
  Options o = opt;
  // Unreserved, a page of the mapping the file system fails to back
  // would raise SIGBUS: the system calls serve.
  if (!reserved && !on_write) o.map = false;
  std::unique_ptr<MediaStore> m(new MediaStore(std::move(file), bytes, page_bytes, o));
  m->saved_seq_ = saved_seq;
  m->reserved_ = reserved;
  if (on_write) {
    m->reserve_chunks_ = std::vector<std::atomic<bool>>(size_t((bytes + kReserveChunk - 1) / kReserveChunk));
    m->reserve_chunks_[0].store(first_reserved);
  }
  if (!cannot.empty()) m->say(cannot);
  return m;
}

MediaStore::MediaStore(std::shared_ptr<MediaFile> file, uint64_t size, uint32_t page, const Options &opt)
    : path_(file->path()), file_(std::move(file)), fd_(file_->fd()), size_(size), page_(page), log_(opt.log) {
  if (size_ == 0 || !opt.map) return;
  map_area_ = true;
  void *m = ::mmap(nullptr, size_t(size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (m == MAP_FAILED) return;  // the system calls serve
  (void)::madvise(m, size_t(size_), MADV_RANDOM);
  map_ = static_cast<uint8_t *>(m);
  if (!opt.prefault) return;
  const uint64_t memory = machine_memory();
  if (memory != 0 && double(size_) > opt.prefault_share * double(memory)) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "media file %s: %llu bytes, more than %.0f%% of the machine's %llu: mapped without pre-faulting",
                  path_.c_str(), static_cast<unsigned long long>(size_), opt.prefault_share * 100,
                  static_cast<unsigned long long>(memory));
    say(line);
    return;
  }
  prefault(map_, size_);
  prefaulted_ = true;
}

void MediaStore::say(const std::string &line) const {
  if (log_)
    log_(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The file (and its lock) stays with whoever else holds it. A file removed
// (or replaced) while the card was served went on taking its programs
// through the descriptor; once the last one closes, they are gone.
MediaStore::~MediaStore() {
  if (map_) ::munmap(map_, size_t(size_));
  if (area_map_) ::munmap(area_map_, size_t(area_map_len_));
  struct stat open_file {}, named {};
  if (!file_->unlinked() && ::fstat(fd_, &open_file) == 0 &&
      (::stat(path_.c_str(), &named) != 0 || named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino))
    say("media file " + path_ + " no longer names the card's file (removed while served): what the card held is lost");
}

void MediaStore::inject_file_errors(unsigned ops, int error, uint64_t after, uint64_t calls) {
  std::lock_guard<std::mutex> lk(fault_mu_);
  fault_error_ = error;
  fault_left_ = after;
  fault_calls_ = calls;
  fault_ops_.store(error != 0 ? ops : 0, std::memory_order_release);
}

bool MediaStore::pass_seam(unsigned op, size_t len) const {
  if (!faulting(op)) return true;
  std::lock_guard<std::mutex> lk(fault_mu_);
  if ((fault_ops_.load(std::memory_order_relaxed) & op) == 0) return true;
  if (len > fault_left_) {
    ++fault_count_;
    if (fault_calls_ != 0 && --fault_calls_ == 0) fault_ops_.store(0, std::memory_order_release);
    errno = fault_error_;
    return false;
  }
  fault_left_ -= len;
  return true;
}

bool MediaStore::get(uint8_t *buf, size_t len, uint64_t off) const {
  return pass_seam(kFaultReads, len) && pread_all(fd_, buf, len, off);
}

bool MediaStore::put(unsigned op, const uint8_t *buf, size_t len, uint64_t off) {
  return pass_seam(op, len) && pwrite_all(fd_, buf, len, off);
}

bool MediaStore::in_range(uint64_t offset, uint64_t len) const { return offset <= size_ && len <= size_ - offset; }

// Reserves the stretches a write through the mapping reaches that are not
// yet; false with errno set when the file system has no room for one (the
// write then touches nothing).
bool MediaStore::reserve_for_write(uint64_t offset, uint64_t len) {
  if (reserve_chunks_.empty() || len == 0) return true;
  for (uint64_t c = offset / kReserveChunk; c <= (offset + len - 1) / kReserveChunk; ++c) {
    if (reserve_chunks_[c].load(std::memory_order_acquire)) continue;
    std::lock_guard<std::mutex> lk(reserve_mu_);
    if (reserve_chunks_[c].load(std::memory_order_relaxed)) continue;
    const uint64_t at = c * kReserveChunk;
    const int e = reserve_range(fd_, at, std::min<uint64_t>(kReserveChunk, size_ - at));
    if (e != 0) {
      errno = e;
      return false;
    }
    reserve_chunks_[c].store(true, std::memory_order_release);
  }
  return true;
}

bool MediaStore::read(uint64_t offset, std::span<uint8_t> out) const {
  if (!in_range(offset, out.size())) return false;
  if (map_ && !faulting(kFaultReads)) {
    const uint8_t *from = map_ + offset;
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(~from[i]);
    return true;
  }
  if (!get(out.data(), out.size(), offset)) return false;
  for (uint8_t &b : out) b = uint8_t(~b);
  return true;
}

bool MediaStore::holds_data(uint64_t offset, uint64_t len) const {
  if (!in_range(offset, len) || len == 0) return false;
  const off_t at = lseek(fd_, off_t(offset), SEEK_DATA);
  if (at < 0) return errno != ENXIO;  // ENXIO: no data from offset on
  return uint64_t(at) < offset + len;
}

bool MediaStore::write(uint64_t offset, std::span<const uint8_t> data) {
  if (!in_range(offset, data.size())) return false;
  if (map_ && !faulting(kFaultPrograms)) {
    if (!reserve_for_write(offset, data.size())) return false;
    uint8_t *to = map_ + offset;
    for (size_t i = 0; i < data.size(); ++i) to[i] = uint8_t(~data[i]);
    return true;
  }
  std::vector<uint8_t> inv(data.begin(), data.end());
  for (uint8_t &b : inv) b = uint8_t(~b);
  return put(kFaultPrograms, inv.data(), inv.size(), offset);
}

bool MediaStore::program(uint64_t offset, std::span<const uint8_t> data, int *error) {
  if (error) *error = 0;
  if (!in_range(offset, data.size())) return false;
  // Stored inverted: erased is 0, and the AND of the values is the OR of
  // the stored bytes with the inverted data.
  if (map_ && !faulting(kFaultReads | kFaultPrograms)) {
    if (!reserve_for_write(offset, data.size())) {
      if (error) *error = errno;
      return false;
    }
    uint8_t *to = map_ + offset;
    const uint8_t *from = data.data();
    const size_t n = data.size();
    // A word at a time: under the sanitizers each access is a call.
    uint64_t seen_words = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t t, d;
      std::memcpy(&t, to + i, 8);
      std::memcpy(&d, from + i, 8);
      seen_words |= t;
      t |= ~d;
      std::memcpy(to + i, &t, 8);
    }
    uint8_t seen = seen_words != 0 ? 1 : 0;
    for (; i < n; ++i) {
      seen |= to[i];
      to[i] = uint8_t(to[i] | ~from[i]);
    }
    return seen != 0;
  }
  std::vector<uint8_t> buf(data.size());
  uint8_t seen = 0;
  bool done = get(buf.data(), buf.size(), offset);
  if (done) {
    for (size_t i = 0; i < buf.size(); ++i) {
      seen |= buf[i];
      buf[i] = uint8_t(buf[i] | ~data[i]);
    }
    done = put(kFaultPrograms, buf.data(), buf.size(), offset);
  }
  if (!done) {
    if (error) *error = errno != 0 ? errno : EIO;
    return false;
  }
  return seen != 0;
}

// Erased bytes (stored as 0) written in place: a hole punched here would
// drop the pages from memory, and the next program of each would fault.
// Only what is not erased already is written, so erasing a new card (a
// format erases every block) neither dirties nor allocates its file.
bool MediaStore::erase(uint64_t offset, uint64_t len) {
  if (!in_range(offset, len)) return false;
  if (len == 0) return true;
  // A hole of the file reads erased already: only the stretches that hold
  // data are looked at, so erasing a card that was never written (a format
  // of a new card) touches no page of it (a look through the mapping would
  // bring each page of a hole into the page cache).
  const uint64_t end = offset + len;
  while (offset < end) {
    const off_t d = ::lseek(fd_, off_t(offset), SEEK_DATA);
    if (d < 0) return errno == ENXIO || erase_stretch(offset, end - offset);
    if (uint64_t(d) >= end) return true;
    const off_t h = ::lseek(fd_, d, SEEK_HOLE);
    const uint64_t stop = h < 0 ? end : std::min<uint64_t>(uint64_t(h), end);
    if (!erase_stretch(uint64_t(d), stop - uint64_t(d))) return false;
    offset = stop;
  }
  return true;
}

bool MediaStore::erase_stretch(uint64_t offset, uint64_t len) {
  auto erased = [](const uint8_t *p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); };
  const bool mapped = map_ && !faulting(kFaultReads | kFaultErases);
  const uint64_t step = mapped ? uint64_t(::sysconf(_SC_PAGESIZE)) : uint64_t(1) << 20;
  std::vector<uint8_t> buf(mapped ? 0 : size_t(std::min<uint64_t>(len, step)));
  while (len) {
    // Chunks end on the step's boundaries of the file.
    const uint64_t n = std::min<uint64_t>(len, step - offset % step);
    if (mapped) {
      if (!erased(map_ + offset, size_t(n))) std::memset(map_ + offset, 0, size_t(n));
    } else {
      if (!get(buf.data(), size_t(n), offset)) return false;
      if (!erased(buf.data(), size_t(n))) {
        std::fill(buf.begin(), buf.begin() + std::ptrdiff_t(n), uint8_t(0));
        if (!put(kFaultErases, buf.data(), size_t(n), offset)) return false;
      }
    }
    offset += n;
    len -= n;
  }
  return true;
}

bool MediaStore::read_page(uint64_t page, std::span<uint8_t> out) const {
  if (out.size() != page_ || page >= pages()) return false;
  return read(page * page_, out);
}

bool MediaStore::write_page(uint64_t page, std::span<const uint8_t> data) {
  if (data.size() != page_ || page >= pages()) return false;
  return write(page * page_, data);
}

bool MediaStore::erase_pages(uint64_t first, uint64_t count) {
  if (first > pages() || count > pages() - first) return false;
  return erase(first * page_, count * page_);
}

void MediaStore::sync() {
  if (map_) (void)::msync(map_, size_t(size_), MS_SYNC);
  ::fsync(fd_);
}

}  // namespace card

namespace card {

std::vector<uint8_t> MediaStore::saved_state() const {
  if (saved_seq_ == 0) return {};
  SlotHeader h{};
  const uint64_t at = slot_offset(size_, saved_seq_);
  if (!get(reinterpret_cast<uint8_t *>(&h), sizeof h, at) || h.magic != kAreaMagic ||
      h.seq != saved_seq_ || h.nand_bytes != size_ || h.length > kSavedStateMax)
    return {};
  std::vector<uint8_t> out(size_t(h.length));
  if (!get(out.data(), out.size(), at + kSlotHeader)) return {};
  return out;
}

// The file sized for the whole area (sparse: only the slots' used pages
// take space) and the area mapped, so that a save, which the card makes on
// every command that changes what its hold-up power would write, is a copy
// in memory rather than three system calls. The header is in place before
// the file grows, so a process killed in between leaves a file that opens.
bool MediaStore::map_hold_up_area() {
  if (area_map_) return true;
  if (!map_area_) return false;
  const uint64_t end = size_ + kHeaderBytes + 2 * kSlotBytes;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  if (uint64_t(st.st_size) < end) {
    const AreaHeader h{kAreaMagic, size_, saved_seq_};
    if (!put(kFaultSaves, reinterpret_cast<const uint8_t *>(&h), sizeof h, size_) || ::ftruncate(fd_, off_t(end)) != 0)
      return false;
  }
  // The header through the mapping only where its blocks are the file's.
  if (reserve_range(fd_, size_, kHeaderBytes) != 0) return false;
  const uint64_t step = uint64_t(::sysconf(_SC_PAGESIZE));
  const uint64_t at = size_ / step * step, len = end - at;
  void *m = ::mmap(nullptr, size_t(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off_t(at));
  if (m == MAP_FAILED) {
    map_area_ = false;  // the system calls serve
    return false;
  }
  area_map_ = static_cast<uint8_t *>(m);
  area_map_at_ = at;
  area_map_len_ = len;
  return true;
}

// The other slot is written whole, then the header names it: one write of
// a few bytes, which a process that dies either made or did not.
bool MediaStore::save_state(std::span<const uint8_t> state) {
  if (uint8_t *slot = state_slot(state.size())) {
    if (!state.empty()) std::memcpy(slot, state.data(), state.size());
    return commit_state(state.size());
  }
  if (state.size() > kSavedStateMax) return false;
  const uint64_t seq = saved_seq_ + 1, at = slot_offset(size_, seq);
  const SlotHeader sh{kAreaMagic, seq, state.size(), size_};
  const AreaHeader h{kAreaMagic, size_, seq};
  if (!put(kFaultSaves, state.data(), state.size(), at + kSlotHeader) ||
      !put(kFaultSaves, reinterpret_cast<const uint8_t *>(&sh), sizeof sh, at))
    return false;
  if (!put(kFaultSaves, reinterpret_cast<const uint8_t *>(&h), sizeof h, size_)) return false;
  saved_seq_ = seq;
  return true;
}

// Both slots' first bytes reserved, a step beyond what a save needs: a
// save through the mapping writes only reserved blocks.
bool MediaStore::reserve_area(uint64_t len) {
  const uint64_t need = kSlotHeader + len;
  if (need <= area_reserved_) return true;
  constexpr uint64_t kStep = uint64_t(1) << 20;
  const uint64_t want = std::min<uint64_t>(kSlotBytes, (need + kStep - 1) / kStep * kStep);
  for (uint64_t seq : {uint64_t(0), uint64_t(1)})
    if (reserve_range(fd_, slot_offset(size_, seq), want) != 0) return false;
  area_reserved_ = want;
  return true;
}

uint8_t *MediaStore::state_slot(uint64_t len) {
  if (len > kSavedStateMax || faulting(kFaultSaves) || !map_hold_up_area() || !reserve_area(len)) return nullptr;
  return area_map_ + (slot_offset(size_, saved_seq_ + 1) - area_map_at_) + kSlotHeader;
}

bool MediaStore::commit_state(uint64_t len) {
  if (len > kSavedStateMax || !area_map_) return false;
  const uint64_t seq = saved_seq_ + 1, at = slot_offset(size_, seq);
  const SlotHeader sh{kAreaMagic, seq, len, size_};
  const AreaHeader h{kAreaMagic, size_, seq};
  std::memcpy(area_map_ + (at - area_map_at_), &sh, sizeof sh);
  // The slot's number last: an 8-byte store the process either made or not.
  uint8_t *head = area_map_ + (size_ - area_map_at_);
  std::memcpy(head, &h, offsetof(AreaHeader, seq));
  __atomic_store_n(reinterpret_cast<uint64_t *>(head + offsetof(AreaHeader, seq)), seq, __ATOMIC_RELEASE);
  saved_seq_ = seq;
  return true;
}

void MediaStore::clear_saved_state() {
  if (area_map_) {
    ::munmap(area_map_, size_t(area_map_len_));
    area_map_ = nullptr;
  }
  if (::ftruncate(fd_, off_t(size_)) == 0) saved_seq_ = 0;
  area_reserved_ = 0;
}

}  // namespace card
