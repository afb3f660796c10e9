// NOR flash reads, erasing and programming over the register port (see
// nor.h).
#include "vlx/nor.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t kPortIdle = 1, kWriteStrobe = 3, kReadStrobe = 5;
// The repetition is the strobe's duration.
constexpr int kStrobeWrites = 9;
constexpr uint16_t kReadArray = 0xFF, kReadId = 0x90, kClearStatus = 0x50, kReadStatus = 0x70, kEraseSetup = 0x20,
                   kConfirm = 0xD0, kLockSetup = 0x60, kWriteToBuffer = 0xE8;
constexpr uint16_t kReady = 0x80, kEraseError = 0x20, kProgramError = 0x10, kLocked = 0x02;
constexpr unsigned kChunkWords = 32;
constexpr int kBlockRetries = 5;
// The chip finishes an erase in well under this many status polls; a part
// that never reports ready must not hang the caller.
constexpr int kReadyPolls = 1000000;

void write_cycle(csr_t *csr, uint16_t value) {
  csr_write32_direct(csr, CSR_NOR_DATA, value);
  for (int i = 0; i < kStrobeWrites; i++) csr_write32_direct(csr, CSR_NOR_CONTROL, kWriteStrobe);
  csr_write32_direct(csr, CSR_NOR_CONTROL, kPortIdle);
}

uint16_t read_cycle(csr_t *csr) {
  for (int i = 0; i < kStrobeWrites; i++) csr_write32_direct(csr, CSR_NOR_CONTROL, kReadStrobe);
  const uint16_t v = uint16_t(csr_read32_direct(csr, CSR_NOR_DATA) & 0xFFFF);
  csr_write32_direct(csr, CSR_NOR_CONTROL, kPortIdle);
  return v;
}

void set_address(csr_t *csr, uint32_t byte_address) { csr_write32_direct(csr, CSR_NOR_ADDRESS, byte_address / 2); }

// The status once bit 7 reads set, or -1 when a status read was refused (a
// refused read is not "ready") or the part never got ready.
int wait_ready(csr_t *csr) {
  for (int i = 0; i < kReadyPolls; i++) {
    write_cycle(csr, kReadStatus);
    const uint16_t s = read_cycle(csr);
    if (csr_take_error(csr)) return -1;
    if (s & kReady) return s;
  }
  return -1;
}

// One block erased, unlocking it when it reports locked (at most two erases
// and two unlocks). 0 or -1 with the message.
int erase_block(csr_t *csr, uint32_t block) {
  int s = 0;
  for (int attempt = 1; attempt <= 2; attempt++) {
    set_address(csr, block);
    write_cycle(csr, kClearStatus);
    write_cycle(csr, kEraseSetup);
    write_cycle(csr, kConfirm);
    s = wait_ready(csr);
    write_cycle(csr, kReadArray);
    if (s < 0) {
      std::fprintf(stderr, "Error: erase failed: block %08x  status 0x%x\n", block, 0u);
      return -1;
    }
    if (!(s & kLocked)) break;
    set_address(csr, block);
    write_cycle(csr, kClearStatus);
    write_cycle(csr, kLockSetup);
    write_cycle(csr, kConfirm);
    const int u = wait_ready(csr);
    write_cycle(csr, kReadArray);
    if (u < 0 || (u & kProgramError)) {
      std::fprintf(stderr, "Error: unlock failed addr %08x  status 0x%x\n", block, unsigned(u < 0 ? 0 : u));
      return -1;
    }
  }
  if (s & (kEraseError | kLocked)) {
    std::fprintf(stderr, "Error: erase failed: block %08x  status 0x%x\n", block, unsigned(s));
    return -1;
  }
  csr_take_error(csr);
  return 0;
}

// Words [first, first + n) of the image into the block at `block`, in
// buffered chunks from the block's start. 0 or -1.
int program_words(csr_t *csr, uint32_t block, const uint16_t *image, size_t n) {
  for (size_t at = 0; at < n; at += kChunkWords) {
    const size_t chunk = n - at < kChunkWords ? n - at : kChunkWords;
    const uint32_t chunk_addr = block + uint32_t(2 * at);
    set_address(csr, block);
    write_cycle(csr, kClearStatus);
    int polls = 0;
    for (;;) {
      write_cycle(csr, kWriteToBuffer);
      const uint16_t x = read_cycle(csr);
      if (csr_take_error(csr) || ++polls > kReadyPolls) {
        write_cycle(csr, kReadArray);
        return -1;
      }
      if (x & kReady) break;
    }
    write_cycle(csr, uint16_t(chunk - 1));
    for (size_t i = 0; i < chunk; i++) {
      set_address(csr, chunk_addr + uint32_t(2 * i));
      write_cycle(csr, image[at + i]);
    }
    set_address(csr, block);
    write_cycle(csr, kConfirm);
    const int s = wait_ready(csr);
    write_cycle(csr, kReadArray);
    // A refused write leaves the chunk unprogrammed as surely as a status
    // error does.
    if (csr_take_error(csr) || s < 0 || (s & kProgramError)) return -1;
  }
  return 0;
}

size_t map_size(const nor_block_map_t *map) {
  size_t n = 0;
  while (map[n].words) n++;
  return n;
}

}  // namespace

extern "C" {

void nor_port_enable(csr_t *csr) { nor_flash_strobe(csr); }
void nor_port_disable(csr_t *csr) { nor_flash_idle(csr); }

uint16_t nor_flash_read_device_id(csr_t *csr) {
  set_address(csr, 0);
  write_cycle(csr, kReadId);
  (void)read_cycle(csr);  // the maker's code
  csr_write32_direct(csr, CSR_NOR_ADDRESS, 1);
  const uint16_t id = read_cycle(csr);
  write_cycle(csr, kReadArray);
  return id;
}

nor_block_map_t *nor_flash_make_block_map(uint16_t id) {
  constexpr uint32_t kBig = 128u << 10, kSmall = 32u << 10;
  if (id != 0x8919 && id != 0x891C) {
    std::fprintf(stderr, "Error: Unknown flash part.  Device ID=0x%04x\n", unsigned(id));
    return nullptr;
  }
  auto *map = static_cast<nor_block_map_t *>(std::calloc(NOR_MAP_BLOCKS + 1, sizeof(nor_block_map_t)));
  if (!map) return nullptr;
  size_t n = 0;
  auto add = [&](uint32_t off, uint32_t bytes) { map[n++] = {off, bytes / 2}; };
  if (id == 0x8919) {
    for (uint32_t i = 0; i < 255; i++) add(i * kBig, kBig);
    for (uint32_t i = 0; i < 4; i++) add(255 * kBig + i * kSmall, kSmall);
  } else {
    for (uint32_t i = 0; i < 4; i++) add(i * kSmall, kSmall);
    for (uint32_t i = 0; i < 255; i++) add(kBig + i * kBig, kBig);
  }
  map[n] = {0, 0};
  return map;
}

void nor_flash_free_block_map(nor_block_map_t *map) { std::free(map); }

int nor_signature_present(csr_t *csr) {
  const uint32_t lo = nor_flash_read_word(csr, NOR_SIGNATURE_ADDRESS);
  const uint32_t hi = nor_flash_read_word(csr, NOR_SIGNATURE_ADDRESS + 2);
  return (hi << 16 | lo) == NOR_SIGNATURE;
}

int nor_flash_erase_all(csr_t *csr, const progress_sink_t *progress) {
  nor_block_map_t *map = nor_flash_make_block_map(nor_flash_read_device_id(csr));
  if (!map) return -1;
  const size_t n = map_size(map);
  int result = 0;
  uint64_t last = progress_ticks();
  for (size_t i = 0; i < n; i++) {
    if (erase_block(csr, map[i].offset) != 0) result = -1;
    if (progress_due(progress, &last)) progress_report(progress, unsigned(i * 100 / n));
  }
  nor_flash_free_block_map(map);
  return result;
}

uint32_t nor_flash_default_target(size_t count) {
  return (count == 7694092u || count > 9232443u) ? 0x1000000u : 0x800000u;
}

int nor_flash_program(csr_t *csr, const uint16_t *words, size_t count, int64_t target,
                      const progress_sink_t *progress) {
  nor_block_map_t *map = nor_flash_make_block_map(nor_flash_read_device_id(csr));
  if (!map) return -1;
  const size_t nblocks = map_size(map);
  if (target < 0) target = nor_flash_default_target(count);
  size_t first = nblocks;
  for (size_t i = 0; i < nblocks; i++)
    if (int64_t(map[i].offset) == target) first = i;
  if (first == nblocks) {
    std::fprintf(stderr, "Error: Target address 0x%08" PRIx64 " is not block aligned.\n", uint64_t(target));
    nor_flash_free_block_map(map);
    return -1;
  }
  // Refused before anything is erased: the part of the image past the end
  // of the flash would be lost while the run reported success.
  if (uint64_t(target) + count > NOR_FLASH_BYTES) {
    std::fprintf(stderr, "Error: Image of %zu bytes at 0x%08" PRIx64 " does not fit in the flash.\n", count,
                 uint64_t(target));
    nor_flash_free_block_map(map);
    return -1;
  }
  const size_t total = (count + 1) / 2;
  uint64_t last = progress_ticks();
  int result = 0;

  size_t done = 0;
  for (size_t b = first; b < nblocks && done < total && result == 0; b++) {
    const uint32_t block = map[b].offset;
    const size_t n = total - done < map[b].words ? total - done : map[b].words;
    const uint16_t *image = words + done;
    int retries = kBlockRetries;
    for (;;) {
      bool same = true;
      for (size_t i = 0; i < n && same; i++) same = nor_flash_read_word(csr, block + uint32_t(2 * i)) == image[i];
      // A refused read is no proof the block holds the image.
      if (csr_take_error(csr)) same = false;
      if (same) break;
      if (retries == 0) {
        std::fprintf(stderr, "Error: NOR programming failed: block %08x\n", block);
        result = -1;
        break;
      }
      retries--;
      if (erase_block(csr, block) != 0) continue;
      (void)program_words(csr, block, image, n);
    }
    done += n;
    if (result == 0 && progress_due(progress, &last)) progress_report(progress, unsigned(done * 100 / (2 * total)));
  }

  done = 0;
  for (size_t b = first; b < nblocks && done < total && result == 0; b++) {
    const uint32_t block = map[b].offset;
    const size_t n = total - done < map[b].words ? total - done : map[b].words;
    for (size_t i = 0; i < n; i++) {
      const uint32_t at = block + uint32_t(2 * i);
      const uint16_t w = nor_flash_read_word(csr, at);
      if (w != words[done + i] || csr_take_error(csr)) {
        const uint16_t again = nor_flash_read_word(csr, at);
        std::fprintf(stderr, "Error: NOR comparison error: BUF %p[%04x] NOR %08x[%04x]\n",
                     static_cast<const void *>(words + done + i), unsigned(words[done + i]), at, unsigned(again));
        result = 1;
        break;
      }
    }
    done += n;
    if (result == 0 && progress_due(progress, &last)) progress_report(progress, unsigned(50 + done * 50 / total));
  }
  nor_flash_free_block_map(map);
  if (result != 0) return result;
  csr_write32_direct(csr, CSR_PROGRAM_DONE, 1);
  return 0;
}

void nor_flash_info_write_a(csr_t *csr, uint32_t v) { csr_write32_direct(csr, CSR_FLASH_INFO_A, v); }
void nor_flash_info_write_b(csr_t *csr, uint32_t v) { csr_write32_direct(csr, CSR_FLASH_INFO_B, v); }
uint32_t nor_flash_info_read_a(csr_t *csr) { return csr_read32(csr, CSR_FLASH_INFO_A); }
uint32_t nor_flash_info_read_b(csr_t *csr) { return csr_read32(csr, CSR_FLASH_INFO_B); }
void nor_flash_control_set(csr_t *csr) {
  csr_write32_direct(csr, CSR_FLASH_CONTROL, csr_read32(csr, CSR_FLASH_CONTROL) | 1u);
}
void nor_flash_control_clear(csr_t *csr) {
  csr_write32_direct(csr, CSR_FLASH_CONTROL, csr_read32(csr, CSR_FLASH_CONTROL) & ~1u);
}
uint32_t csr_read_fw_version(csr_t *csr) { return csr_read32(csr, CSR_FW_VERSION); }
uint32_t nor_optrom_address(csr_t *csr) {
  const uint32_t base = csr_read_optrom_base(csr);
  return base == CSR_UNSET ? NOR_OPTROM_DEFAULT_BASE : base;
}

void nor_flash_strobe(csr_t *csr) { csr_write32_direct(csr, CSR_NOR_CONTROL, kPortIdle); }

void nor_flash_idle(csr_t *csr) {
  csr_write32_direct(csr, CSR_NOR_ADDRESS, 0);
  csr_write32_direct(csr, CSR_NOR_CONTROL, 0);
}

uint16_t nor_flash_read_word(csr_t *csr, uint32_t address) {
  csr_write32_direct(csr, CSR_NOR_ADDRESS, address / 2);
  write_cycle(csr, kReadArray);
  return read_cycle(csr);
}

size_t nor_flash_read(csr_t *csr, uint32_t start, size_t count, uint16_t *words) {
  size_t i = 0;
  for (uint64_t at = start; at < uint64_t(start) + count; at += 2) words[i++] = nor_flash_read_word(csr, uint32_t(at));
  return count;
}

uint32_t csr_read_board_config(csr_t *csr) { return csr_read32(csr, CSR_BOARD_CONFIG); }
uint32_t csr_read_optrom_base(csr_t *csr) { return csr_read32(csr, CSR_OPTROM_BASE); }

}  // extern "C"
