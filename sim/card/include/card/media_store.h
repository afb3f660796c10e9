// The card's NAND contents, kept in a file so a card keeps its data from
// one run of the host program to the next.
//
// Bytes are stored inverted: a hole in the file (never written) reads back
// as 0xFF, the value of erased flash, so a new card's file starts sparse.
//
// Space: at open the store reserves the NAND's bytes on the file system
// (unwritten extents: blocks set aside, nothing written), so that no
// program or erase through the mapping can meet a full disk, where the
// kernel would raise SIGBUS. A file system without room refuses the open;
// one that cannot reserve gets the system calls in place of the mapping,
// whose errors (ENOSPC, EIO, EROFS) are the card's program, erase or read
// failures. The hold-up area reserves its slots as they grow and saves
// through the system calls where it cannot.
// An erase stores erased bytes (zeros) in place rather than punching the
// range out again, so the pages the card uses stay in memory.
//
// The file is mapped shared and, unless the card is large against the
// machine's memory, pre-faulted at open (every page in the page cache and
// mapped): a program or read is then a copy in memory that allocates no
// page and makes no system call (a page's first write after open or after
// writeback takes only the file system's write-enable fault). A program or
// erase is in the file (its page cache) when the call returns, so a process
// killed afterwards leaves it for the next open; only sync() makes it
// survive a crash of the machine. Where the file cannot be mapped the
// system calls serve under the same rule.
//
// After the NAND's bytes the file may hold the hold-up area: what the card
// saved for its hold-up power, so a host process that dies leaves it for
// the next open. The area is two slots and a header naming the current
// one; a save writes the other slot whole before the header moves to it,
// so a process killed during a save leaves the previous state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "card/media_file.h"

namespace card {

// How a store maps its file. Pre-faulting at open makes every page of the
// mapping present, so no program or read takes a first-touch fault: a
// server that runs for long (the NBD export) wants it; a short run (a test,
// a tool) would pay the card's size in page-cache pages at every open, so it
// is off unless the options or the process's default ask. It costs memory
// equal to the card's bytes: a card larger than prefault_share of the
// machine's memory is mapped without it (and says so).
struct MediaStoreOptions {
  static constexpr double kPrefaultShare = 0.5;
  // The process's default for `prefault` (off until set).
  static void set_default_prefault(bool on);
  static bool default_prefault();
  bool map = true;  // false: system calls only, as for a file that cannot be mapped
  // false: no reservation, as on a file system that cannot make one (the
  // system calls serve).
  bool reserve = true;
  // With `reserve`: each stretch of the NAND's bytes is reserved when a
  // program or write first reaches it, not the whole card at open, so a
  // card takes the room its data needs; a stretch the file system has no
  // room for fails that program (the card's program failure), never raises
  // SIGBUS. A test run's many cards at once take what they write this way
  // (VLX_MEDIA_RESERVE=write in the environment sets the default); a card
  // served for real keeps its whole room from the start.
  bool reserve_on_write = default_reserve_on_write();
  static bool default_reserve_on_write();
  bool prefault = default_prefault();
  double prefault_share = kPrefaultShare;
  // Where the store says how it mapped a large card, that its file
  // system cannot reserve, or that its file went while it was open;
  // stderr when unset.
  std::function<void(const std::string &)> log;
};

class MediaStore {
 public:
  using Options = MediaStoreOptions;

  // Opens the file, creating it when missing. An existing file keeps its
  // data; one shorter than `bytes` (cut, or another card's) and one larger
  // without this card's hold-up area after them are refused untouched, as
  // is a card whose bytes its file system has no room to reserve. Throws
  // std::system_error on failure (what() the whole line, naming the file),
  // std::invalid_argument for a page size of 0 or a size that is not a
  // whole number of pages.
  // The path form opens and locks the file itself (MediaFile::open).
  static std::unique_ptr<MediaStore> open(const std::string &path, uint64_t bytes, uint32_t page_bytes,
                                          const Options &opt = {});
  // On a file the caller opened and locked; the file stays open and
  // locked after the store goes for as long as the caller keeps it.
  static std::unique_ptr<MediaStore> open(std::shared_ptr<MediaFile> file, uint64_t bytes, uint32_t page_bytes,
                                          const Options &opt = {});
  ~MediaStore();
  MediaStore(const MediaStore &) = delete;
  MediaStore &operator=(const MediaStore &) = delete;

  uint64_t size() const { return size_; }
  uint32_t page_bytes() const { return page_; }
  uint64_t pages() const { return size_ / page_; }
  const std::string &path() const { return path_; }
  bool mapped() const { return map_ != nullptr; }
  // Whether the NAND's bytes are reserved on the file system (whole, at
  // open).
  bool reserved() const { return reserved_; }
  // Whether stretches are reserved as programs first reach them.
  bool reserves_on_write() const { return !reserve_chunks_.empty(); }
  bool prefaulted() const { return prefaulted_; }

  // Byte ranges; false (nothing done) when the range leaves the card, and
  // when the file did not take or give the bytes (errno says why).
  bool read(uint64_t offset, std::span<uint8_t> out) const;
  bool write(uint64_t offset, std::span<const uint8_t> data);
  bool erase(uint64_t offset, uint64_t len);
  // Programs a range as NAND does: each stored byte becomes the AND of
  // itself and data. True when some byte of the range was not erased
  // (0xFF) before; false also when the range leaves the card. `error`,
  // where given, gets 0 or the errno of a file that did not take the bytes
  // (then nothing of the range changed).
  bool program(uint64_t offset, std::span<const uint8_t> data, int *error = nullptr);

  // The stored bytes of a range where the file is mapped, for a reader
  // that copies them once: each is the complement of the medium's byte.
  // Null when the file is not mapped or the range leaves the card.
  const uint8_t *stored(uint64_t offset, uint64_t len) const {
    return map_ != nullptr && !faulting(kFaultReads) && in_range(offset, len) ? map_ + offset : nullptr;
  }

  // The fault seam (tests): the store's file calls of the kinds in `ops`
  // fail with `error` once `after` bytes of them went through (a call that
  // would cross the mark fails whole and changes nothing), as a full,
  // failing or read-only file system fails them; with `calls`, only that
  // many fail and the seam then ends by itself (a passing fault). While
  // armed, those calls go through the system calls, never the mapping. An
  // error of 0 ends it. file_errors(): the calls it failed so far.
  // The calls by kind: programs (and plain writes) of the NAND's bytes,
  // erases, reads, and the hold-up area's saves.
  static constexpr unsigned kFaultPrograms = 1, kFaultErases = 2, kFaultReads = 4, kFaultSaves = 8;
  static constexpr unsigned kFaultWrites = kFaultPrograms | kFaultErases | kFaultSaves;
  void inject_file_errors(unsigned ops, int error, uint64_t after = 0, uint64_t calls = 0);
  uint64_t file_errors() const { return fault_count_.load(); }

  // False when the file holds no data in the range (never written, or
  // erased since): it reads erased, and finding so touches none of its
  // memory. True may still be erased bytes written out.
  bool holds_data(uint64_t offset, uint64_t len) const;

  bool read_page(uint64_t page, std::span<uint8_t> out) const;   // out.size() == page_bytes()
  bool write_page(uint64_t page, std::span<const uint8_t> data);  // data.size() == page_bytes()
  bool erase_pages(uint64_t first, uint64_t count);

  // Flushes to disk: what survives a crash of the machine, beyond a killed
  // process.
  void sync();

  // The hold-up area. saved_state(): the state last saved, empty when
  // nothing is (a file of `bytes` or less). save_state() replaces it; a
  // state larger than kSavedStateMax is refused (false). clear_saved_state()
  // ends it: the file is cut back to the NAND's bytes.
  static constexpr uint64_t kSavedStateMax = (uint64_t(64) << 20) - 64;
  std::vector<uint8_t> saved_state() const;
  bool save_state(std::span<const uint8_t> state);
  void clear_saved_state();
  // save_state() in two steps, for a saver that writes its state in place
  // rather than copying it in: state_slot(len) is where the next save's len
  // bytes go (null when the area is not mapped or len is too large: then
  // save_state() serves); commit_state(len) makes them the saved state.
  // Until the commit the state saved before stays the saved one.
  uint8_t *state_slot(uint64_t len);
  bool commit_state(uint64_t len);

 private:
  MediaStore(std::shared_ptr<MediaFile> file, uint64_t size, uint32_t page, const Options &opt);
  bool in_range(uint64_t offset, uint64_t len) const;
  bool faulting(unsigned op) const { return (fault_ops_.load(std::memory_order_acquire) & op) != 0; }
  // The file's bytes through the system calls, past the seam.
  bool get(uint8_t *buf, size_t len, uint64_t off) const;
  bool put(unsigned op, const uint8_t *buf, size_t len, uint64_t off);
  bool pass_seam(unsigned op, size_t len) const;
  bool reserve_area(uint64_t len);
  void say(const std::string &line) const;

  std::string path_;
  std::shared_ptr<MediaFile> file_;
  int fd_;
  // The file mapped shared (null when it could not be): a pad page read or
  // programmed is then a copy in memory, not a system call.
  uint8_t *map_ = nullptr;
  bool erase_stretch(uint64_t offset, uint64_t len);  // erase() over a stretch that holds data
  bool prefaulted_ = false;
  bool map_area_ = false;  // the hold-up area is saved through a mapping of its own
  // The hold-up area mapped (from the system page that holds its first
  // byte) once a save has sized the file for it; null before, and when the
  // file is not mapped.
  uint8_t *area_map_ = nullptr;
  uint64_t area_map_at_ = 0, area_map_len_ = 0;
  bool map_hold_up_area();
  uint64_t size_;
  uint32_t page_;
  uint64_t saved_seq_ = 0;  // the header's current slot number; 0: nothing saved
  bool reserved_ = false;
  // Reserve-on-write: one flag per stretch of kReserveChunk bytes, set once
  // the stretch is reserved (empty: the whole card was, or none is).
  static constexpr uint64_t kReserveChunk = uint64_t(4) << 20;
  std::vector<std::atomic<bool>> reserve_chunks_;
  std::mutex reserve_mu_;
  bool reserve_for_write(uint64_t offset, uint64_t len);
  uint64_t area_reserved_ = 0;  // bytes of each slot reserved, from its start
  std::function<void(const std::string &)> log_;
  mutable std::atomic<unsigned> fault_ops_{0};
  mutable std::mutex fault_mu_;
  int fault_error_ = 0;
  mutable uint64_t fault_left_ = 0;
  mutable uint64_t fault_calls_ = 0;  // calls left to fail; 0: every one
  mutable std::atomic<uint64_t> fault_count_{0};
};

}  // namespace card
