// The card's NAND arrays behind its NAND command interface: the flush
// programs, bank syncs, erases and reads that the driver's emitters write to
// the command ring, decoded as hw_contract.h (N1-N12) says, on arrays whose
// contents live in a media file (M1, M2).
//
// Thread safety: the card calls the NandArray entry points under its own
// lock; the views take the array's lock and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "card/bch.h"
#include "card/card_model.h"
#include "card/hw_contract.h"
#include "card/media_store.h"

namespace card {

// The shape of the arrays; the default is the golden card's (N1).
struct NandGeometry {
  unsigned pipelines = 1;  // one array per pipeline
  unsigned banks = 4;
  unsigned planes = 1;     // 1 or 2
  unsigned pads = 8;       // pads per bank and plane
  uint32_t blocks = 64;    // erase blocks per chip
  uint32_t pages = 128;    // pages per erase block
  uint32_t pad_page_bytes = 8192 + 448;
  unsigned code = hw::kDefaultBchCode;  // index into hw::kBchCodes
  unsigned page_address_bits = 0;       // 0: the fewest bits that hold `pages`

  unsigned page_bits() const;
  uint64_t media_bytes() const;
  // Byte offset in the media file of one pad page (M2).
  uint64_t offset(unsigned pipeline, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                  uint32_t page) const;
};

enum class NandFault : uint8_t {
  AddressCycles,   // wrong number of address bytes (or lanes that differ) for the command
  ShortTransfer,   // a transfer length shorter than the pad bytes the set-up needs
  DoubleProgram,   // a program of a page that is not erased (bytes ANDed)
  OutsideChip,     // erase block, page row or column outside the chip
  SetupMismatch,   // stream set-ups that do not match the command's planes, or an empty data-pad mask
  NoFlushProgram,  // a bank sync with no flush program waiting
  ShortPageData,   // fewer packetizer bytes than the page takes at a bank sync
  UnknownCommand,  // a bank command word the card does not know
  kCount
};
const char *nand_fault_name(NandFault f);

enum class NandOp : uint8_t { Erase, Program, Read, SetLevels, Reset, Bare, Unknown };

// One decoded NAND command, as the card executed it.
struct NandCommand {
  unsigned pipeline = 0, bank = 0;
  NandOp op = NandOp::Unknown;
  uint32_t word = 0;          // bank command or flush-program word
  unsigned planes = 1;        // planes the command covers
  unsigned plane = 0;         // first plane
  uint32_t block = 0, page = 0;
  uint32_t pad_select[2] = {};
  uint32_t column = 0;        // reads: per-pad byte of the first plane
  unsigned substitute = 31;   // reads: bits 5-9 of the word
  uint64_t bytes = 0;         // data bytes programmed, or delivered to the depacketizer
  std::vector<uint8_t> address;  // address bytes as received
  bool faulted = false;
};

// How a bank's page lies over the pads of one plane (for the views).
struct PlaneLayout {
  uint32_t raw_bytes = 0;   // the plane's share of the page's raw bytes
  uint32_t data_pads = 0;   // data-pad mask
  uint32_t parity_pad = hw::kNoPad;
};

class NandModel final : public NandArray {
 public:
  // Opens (or creates) the media file; throws as MediaStore::open does.
  NandModel(const NandGeometry &g, const std::string &media_path);
  ~NandModel() override;

  // NandArray
  void register_write(unsigned pipeline, uint32_t reg, uint32_t value, NandPort &port) override;
  void bank_command(unsigned pipeline, unsigned bank, uint32_t word, NandPort &port) override;
  void program_data(unsigned pipeline, const StreamCommand &cmd, std::span<const uint8_t> data,
                    NandPort &port) override;
  void read_page(unsigned pipeline, unsigned bank, uint32_t word, uint32_t bus_units, std::vector<uint8_t> &out,
                 NandPort &port) override;
  void restart(unsigned pipeline) override;
  uint64_t fault_count() override;

  const NandGeometry &geometry() const { return g_; }
  const bch::Code &code() const { return code_; }

  // Views.
  std::vector<uint8_t> pad_page(unsigned pipeline, unsigned bank, unsigned plane, unsigned pad, uint32_t block,
                                uint32_t page);
  // The page's raw bytes in page order, gathered back from the pads.
  std::vector<uint8_t> raw_page(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                                std::span<const PlaneLayout> planes);
  // Its data bytes: the raw page without the parity of each chunk (ECC on).
  std::vector<uint8_t> data_page(unsigned pipeline, unsigned bank, uint32_t block, uint32_t page,
                                 std::span<const PlaneLayout> planes);
  std::vector<NandCommand> command_log();
  std::vector<std::string> fault_log();
  uint64_t faults(NandFault f);
  size_t packetizer_bytes_waiting(unsigned pipeline);  // output no bank sync has taken yet
  // Fault (tests): XORs every byte of one pad page with `x`, as a pad that
  // went bad.
  void damage_pad(unsigned pipeline, unsigned bank, unsigned plane, unsigned pad, uint32_t block, uint32_t page,
                  uint8_t x);
  void clear_logs();

  // Power cut (N12): the next `n` program or erase operations still happen,
  // each whole; every later one is dropped (the pages keep what they held)
  // until power_restore(). Counts of the programs and erases that reached
  // the array, per pipeline and erase block (all banks).
  void power_cut_after(uint64_t n);
  void power_restore();
  bool power_cut() const;
  uint64_t program_count(unsigned pipeline, uint32_t block);
  uint64_t erase_count(unsigned pipeline, uint32_t block);

  // Seed words (N13): the values written to the seed registers 0x428
  // (writes) and 0x438 (reads), in order, with the page they were given for.
  struct SeedWord {
    unsigned pipeline = 0;
    uint32_t reg = 0;
    uint32_t value = 0;
    bool placed = false;  // a program or read took it
    unsigned bank = 0;
    uint32_t block = 0, page = 0;
  };
  std::vector<SeedWord> seed_words();

 private:
  struct WriteSetup {
    uint32_t word = 0, data_pads = 0, parity_pad = hw::kNoPad;
    uint32_t raw_bytes() const { return (word & 0xFFFF) * hw::kStreamAlign; }
  };
  struct ReadSetup {
    uint32_t word = 0, data_pads = 0, start = 0;
    uint32_t bytes() const { return (word & 0xFFFF) * hw::kStreamAlign; }
  };
  struct Flush {
    NandCommand cmd;
    bool final = false;
    uint32_t row[2] = {};
    uint32_t units[2] = {};
    std::vector<WriteSetup> setups;
  };
  struct LastRead {
    bool valid = false;
    uint32_t row = 0;
  };
  struct Chan {
    std::vector<uint8_t> cycles[hw::kBanks];
    bool lanes_differ[hw::kBanks] = {};
    std::vector<WriteSetup> wsetups;
    std::vector<ReadSetup> rsetups;
    uint32_t xfer[2] = {}, select0 = 0, select1 = 0;
    uint32_t fp_units[2] = {}, fp_row[6] = {}, fp_select_dbc = 0, fp_select_db8 = 0;
    unsigned fp_row_written = 0;  // bit i: 0xDC0 + 4i written since the last flush program
    uint32_t ecc_mode = 0;
    std::deque<Flush> flushes;
    std::deque<uint8_t> out;
    std::vector<uint8_t> pending_read;
    LastRead last[hw::kBanks];
    std::vector<SeedWord> seeds_waiting;
  };

  bool ecc_on(const Chan &c) const { return c.ecc_mode == hw::ctl::kEccModeOn; }
  void fault(NandCommand &cmd, NandFault f, const std::string &what, NandPort &port);
  bool locate(uint32_t row, uint32_t &block, unsigned &plane, uint32_t &page) const;
  void erase(unsigned pi, unsigned bank, uint32_t word, NandPort &port);
  void read(unsigned pi, unsigned bank, uint32_t word, NandPort &port);
  void bank_sync(unsigned pi, NandPort &port);
  void flush_program(unsigned pi, uint32_t word, NandPort &port);
  void program_pad(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad, uint32_t page,
                   const std::vector<uint8_t> &image, bool &not_erased);
  std::vector<uint8_t> read_pad(unsigned pi, unsigned bank, uint32_t block, unsigned plane, unsigned pad,
                                uint32_t page);
  void log_command(NandCommand &&c);
  // One program or erase: false when the power cut drops it.
  bool power_step();
  void place_seeds(unsigned pi, uint32_t reg, unsigned bank, uint32_t block, uint32_t page);

  NandGeometry g_;
  bch::Code code_;
  std::unique_ptr<MediaStore> media_;
  std::mutex mu_;
  std::vector<Chan> chans_;
  std::deque<NandCommand> cmd_log_;
  std::deque<std::string> fault_log_;
  int64_t power_left_ = -1;  // operations before the cut; -1: no cut
  std::map<std::pair<unsigned, uint32_t>, uint64_t> programs_, erases_;
  std::vector<SeedWord> seeds_;
  std::array<uint64_t, size_t(NandFault::kCount)> faults_{};
};

}  // namespace card
