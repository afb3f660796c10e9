// A second process reaches the driver's control device through the host's
// device server: requests whose records and data live in its own memory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "card/pci_card.h"
#include "platform/kvlx_info.h"
#include "module/vlx_module.h"
#include "platform/vlx_params.h"
#include "vlx_testing/temp_dir.h"
#include "vmk/devsrv.h"
#include "vmk/pci.h"
#include "vmk/sim.h"
#include "vmk_client/client.h"

#include "driver_fixture.h"

namespace {

int child(int) {
  int fd = vmk_client_open("vxc0");
  if (fd < 0) return 1;
  // The info request: a 280-byte record with the caller's buffer behind it.
  std::vector<char> rec(280 + 64, '#');
  std::memset(rec.data(), 0, 280);
  std::strcpy(rec.data(), "vortel.vxc0.bus_id");
  uint32_t size = 0, type = KVLX_INFO_TEXT, access = KVLX_INFO_READ;
  std::memcpy(&rec[256], &size, 4);
  std::memcpy(&rec[260], &type, 4);
  std::memcpy(&rec[264], &access, 4);
  if (vmk_client_ioctl(fd, 0xc1186866u, rec.data()) != 0) return 2;
  std::memcpy(&size, &rec[256], 4);
  if (size != std::strlen("0000:07:02.0\n")) return 3;
  if (rec[280] != '#') return 4;  // the size query copies no data
  std::memcpy(&rec[256], &size, 4);
  if (vmk_client_ioctl(fd, 0xc1186866u, rec.data()) != 0) return 5;
  if (std::string(&rec[280], size) != "0000:07:02.0\n") return 6;
  // The device lock records the caller's owner value.
  int32_t lock[2] = {1, int32_t(getpid())};
  if (vmk_client_ioctl(fd, 0xc0086833u, lock) != 0) return 7;
  int32_t query[2] = {2, 0};
  if (vmk_client_ioctl(fd, 0xc0086833u, query) != -EBUSY || query[1] != getpid()) return 8;
  int32_t rel[2] = {0, 0};
  if (vmk_client_ioctl(fd, 0xc0086833u, rel) != 0 || rel[1] != -1) return 9;
  // A record at a bad address.
  if (vmk_client_ioctl(fd, 0xc1186866u, reinterpret_cast<void *>(16)) != -EFAULT) return 10;
  if (vmk_client_poll(fd, 0) != 0) return 11;
  vmk_client_close(fd);
  return 0;
}

// The fixture starts the host and resets the bus, stand-ins and parameters;
// the test loads and unloads the module itself.
class ControlTransport : public DriverTest {};

TEST_F(ControlTransport, SecondProcessTalksToTheDriversControlDevice) {
  card::PciCard card{card::CardConfig{}};
  card::PciSlot slot;
  slot.bus = 7;
  slot.device = 2;
  ASSERT_GE(card.plug(slot), 0);
  const vlx_testing::temp_dir tmp("vlxctl");
  setenv("VLX_DEV_DIR", tmp.str().c_str(), 1);
  int result = -1;
  ASSERT_EQ(vmk_sim_module_load(vlx_module_info(), 0, nullptr, &result), VMK_OK);
  ASSERT_EQ(vmk_sim_devsrv_start(nullptr), 0);

  pid_t pid = fork();
  if (pid == 0) _exit(child(0));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  vmk_sim_devsrv_stop();
  ASSERT_EQ(vmk_sim_module_unload(vlx_module_info(), &result), VMK_OK);
  EXPECT_EQ(result, 0);
}

}  // namespace
