// The library, the card model and the driver name one register map: every
// register the programmers use sits where the card's contract and the
// driver's register header put it (library offsets are from the control
// block, 0x8000 into the BAR).
#include <gtest/gtest.h>

#include "../../../kernel/engine/kelvane_regs.h"
#include "../../../kernel/media/kelvane_pmp.h"
#include "card/board.h"
#include "card/hw_contract.h"
#include "vlx/avr.h"
#include "vlx/csr.h"
#include "vlx/i2c.h"
#include "vlx/jtag.h"
#include "vlx/link.h"
#include "vlx/nor.h"

namespace {

TEST(RegisterMap, ProgrammersRegistersAgree) {
  const struct {
    const char *name;
    uint32_t library, card, driver;
  } rows[] = {
      {"I2C port", CSR_I2C, card::Board::kI2c, KELVANE_REG_I2C},
      {"NOR address", CSR_NOR_ADDRESS, card::Board::kWordAddress, KELVANE_REG_WORD_ADDRESS},
      {"NOR data", CSR_NOR_DATA, card::Board::kWordData, KELVANE_REG_WORD_DATA},
      {"NOR control", CSR_NOR_CONTROL, card::Board::kWordControl, KELVANE_REG_WORD_CONTROL},
      {"program done", CSR_PROGRAM_DONE, card::hw::ctl::kProgramDone, KELVANE_REG_PROGRAM_DONE},
      {"JTAG enable", CSR_JTAG_ENABLE, card::hw::ctl::kJtagEnable, KELVANE_REG_JTAG_ENABLE},
      {"JTAG TCK", CSR_JTAG_TCK, card::hw::ctl::kJtagTck, KELVANE_REG_JTAG_TCK},
      {"JTAG TMS", CSR_JTAG_TMS, card::hw::ctl::kJtagTms, KELVANE_REG_JTAG_TMS},
      {"JTAG TDI", CSR_JTAG_TDI, card::hw::ctl::kJtagTdi, KELVANE_REG_JTAG_TDI},
      {"JTAG TDO", CSR_JTAG_TDO, card::hw::ctl::kJtagTdo, KELVANE_REG_JTAG_TDO},
      {"serial data", CSR_SERIAL_DATA, card::MgmtProcessor::kData, KELVANE_REG_VART_DATA},
      {"serial status", CSR_SERIAL_STATUS, card::MgmtProcessor::kStatus, KELVANE_REG_VART_STATUS},
      {"board processor restart", CSR_SMP_CONTROL, card::Board::kReset, KELVANE_REG_RESET},
      {"restart bit", SMP_CONTROL_RESTART, card::Board::kMgmtReset, KELVANE_RESET_PMP},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.library, r.card) << r.name;
    EXPECT_EQ(r.library, r.driver) << r.name;
  }
  // The driver does not use the PDI port.
  EXPECT_EQ(CSR_PDI_CONTROL, card::PdiPort::kControl);
  EXPECT_EQ(CSR_PDI_DATA, card::PdiPort::kData);
  EXPECT_EQ(PDI_ENABLE, card::PdiPort::kEnable);
  EXPECT_EQ(CSR_REGS_OFFSET, card::hw::kLayout[0].control);
  EXPECT_EQ(CSR_REGS_OFFSET, KELVANE_WIN_CONTROL_P0);
}

}  // namespace
