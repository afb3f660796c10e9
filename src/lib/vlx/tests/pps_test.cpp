// The parameter-store client against the fake driver: the result codes of
// the store's failures, the checks made before any device is opened, the
// short buffer, descriptor versions and kinds, open counting, enumeration,
// the information words and the records the driver receives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vlx/pps.h"
#include "vlx/testing/fake_driver.h"

namespace {

using vlx::testing::fake_call;
using vlx::testing::fake_driver;

// A store as the driver keeps it, keyed by client and key id.
struct fake_store {
  std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> values;
  void serve(fake_driver &fk) {
    fk.on(VORTEL_IOCTL_PPS_SET_VALUE, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_pps_key_arg *>(c.arg);
      const auto *bytes = reinterpret_cast<const uint8_t *>(rec + 1);
      values[{rec->client, rec->index}] = std::vector<uint8_t>(bytes, bytes + rec->length);
      return 0;
    });
    fk.on(VORTEL_IOCTL_PPS_GET_VALUE, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_pps_key_arg *>(c.arg);
      auto it = values.find({rec->client, rec->index});
      if (it == values.end()) return -ENOENT;
      rec->length = uint32_t(it->second.size());
      if (rec->capacity < rec->length) return -EFBIG;
      std::memcpy(rec + 1, it->second.data(), it->second.size());
      return 0;
    });
    fk.on(VORTEL_IOCTL_PPS_DELETE_VALUE, [this](fake_call &c) -> long {
      auto *rec = static_cast<vortel_pps_key_arg *>(c.arg);
      return values.erase({rec->client, rec->index}) ? 0 : -ENOENT;
    });
  }
};

class Pps : public ::testing::Test {
 protected:
  void SetUp() override {
    fk.add_index(0);
    fk.add_index(3);
    dev.version = PPS_VERSION_CURRENT;
    dev.kind = PPS_DEVICE_INDEX;
    dev.index = 3;
    store.serve(fk);
    fk.clear_log();
  }
  fake_driver fk;
  fake_store store;
  pps_device_t dev{};
};

TEST_F(Pps, ValuesRoundTripUnderTheirKeys) {
  const char value[] = "interrupt-coalescing=on";
  ASSERT_EQ(pps_set_value(&dev, 6, 12, 34, value, sizeof value), PPS_OK);
  // The driver's key record: the client at 0, the key at 6.
  ASSERT_EQ(store.values.count({12, 34}), 1u);
  char buf[64] = {};
  uint32_t length = 0;
  ASSERT_EQ(pps_get_value(&dev, 6, 12, 34, buf, sizeof buf, &length), PPS_OK);
  EXPECT_EQ(length, sizeof value);
  EXPECT_STREQ(buf, value);
  ASSERT_EQ(pps_delete_value(&dev, 6, 12, 34), PPS_OK);
  EXPECT_EQ(pps_get_value(&dev, 6, 12, 34, buf, sizeof buf, &length), PPS_ERR_NOT_FOUND);
  EXPECT_EQ(pps_delete_value(&dev, 6, 12, 34), PPS_ERR_NOT_FOUND);
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST_F(Pps, ShortBufferTellsTheLengthAndWritesNothing) {
  const std::vector<uint8_t> value(40, 0x5A);
  ASSERT_EQ(pps_set_value(&dev, 6, 1, 2, value.data(), uint32_t(value.size())), PPS_OK);
  std::vector<uint8_t> buf(value.size() + 8, 0xEE);
  uint32_t length = 0;
  EXPECT_EQ(pps_get_value(&dev, 6, 1, 2, buf.data(), uint32_t(value.size() - 1), &length), PPS_ERR_NO_SPACE);
  EXPECT_EQ(length, value.size());
  EXPECT_EQ(buf, std::vector<uint8_t>(value.size() + 8, 0xEE));
  // A driver that answers a larger value without EFBIG is caught as well.
  fk.on(VORTEL_IOCTL_PPS_GET_VALUE, [](fake_call &c) -> long {
    static_cast<vortel_pps_key_arg *>(c.arg)->length = 1000;
    return 0;
  });
  EXPECT_EQ(pps_get_value(&dev, 6, 1, 2, buf.data(), 8, &length), PPS_ERR_NO_SPACE);
  EXPECT_EQ(length, 1000u);
  EXPECT_EQ(buf, std::vector<uint8_t>(value.size() + 8, 0xEE));
}

TEST_F(Pps, StoreFailuresMapToTheirResults) {
  const struct {
    int err;
    pps_result_t result;
  } cases[] = {{ENOSPC, PPS_ERR_NO_SPACE}, {EFBIG, PPS_ERR_NO_SPACE}, {ENOENT, PPS_ERR_NOT_FOUND},
               {ENXIO, PPS_ERR_ENXIO},     {ENODEV, PPS_ERR_OPEN},     {ENOMEM, PPS_ERR_NO_MEMORY},
               {EINVAL, PPS_ERR_INVALID},  {EIO, PPS_ERR_OTHER},       {EPERM, PPS_ERR_OTHER}};
  for (const auto &c : cases) {
    fk.fail_always(VORTEL_IOCTL_PPS_SET_VALUE, c.err);
    fk.fail_always(VORTEL_IOCTL_PPS_GET_INFO, c.err);
    const uint8_t b = 1;
    EXPECT_EQ(pps_set_value(&dev, 6, 1, 1, &b, 1), c.result) << c.err;
    pps_info_t info{};
    EXPECT_EQ(pps_get_info(&dev, &info), c.result) << c.err;
  }
  EXPECT_EQ(fk.open_descriptors(), 0u);
  // The probe tells the store's not-started states apart.
  const struct {
    int err;
    pps_result_t result;
  } probes[] = {{0, PPS_OK}, {ENXIO, PPS_PROBE_ENXIO}, {ENOENT, PPS_PROBE_ENOENT}, {ENODEV, PPS_ERR_OPEN},
                {EIO, PPS_ERR_OTHER}};
  for (const auto &p : probes) {
    fk.fail_always(VORTEL_IOCTL_PPS_GET_INFO, p.err);  // 0: answered
    fk.script_record(VORTEL_IOCTL_PPS_GET_INFO, vortel_pps_info_arg{});
    EXPECT_EQ(pps_probe(&dev), p.result) << p.err;
  }
}

TEST_F(Pps, KeysAreCheckedBeforeAnyDeviceIsOpened) {
  const struct {
    uint32_t version;
    uint16_t client, key;
    pps_result_t result;
  } cases[] = {{5, 1, 1, PPS_ERR_KEY_VERSION}, {65531, 1, 1, PPS_ERR_KEY_VERSION}, {6, 0xFFFF, 1, PPS_ERR_KEY_CLIENT},
               {6, 1, 0xFFFF, PPS_ERR_KEY_ID},  {65530, 0xFFFE, 0xFFFE, PPS_OK}};
  for (const auto &c : cases) {
    const size_t opens = fk.opens();
    uint8_t b = 0;
    uint32_t length = 0;
    EXPECT_EQ(pps_set_value(&dev, c.version, c.client, c.key, &b, 1), c.result);
    EXPECT_EQ(pps_get_value(&dev, c.version, c.client, c.key, &b, 1, &length), c.result);
    EXPECT_EQ(pps_delete_value(&dev, c.version, c.client, c.key), c.result);
    if (c.result != PPS_OK) {
      EXPECT_EQ(fk.opens(), opens) << c.version << " " << c.client << " " << c.key;
    }
  }
}

TEST_F(Pps, DescriptorVersionsAndKinds) {
  for (uint32_t version : {0u, 2048u}) {
    pps_device_t bad = dev;
    bad.version = version;
    uint8_t b = 0;
    uint32_t length = 0;
    pps_info_t info{};
    pps_format_params_t fmt{};
    pps_iterator_t *it = nullptr;
    uint16_t id = 0;
    const uint8_t uuid[16] = {};
    EXPECT_EQ(pps_set_value(&bad, 6, 1, 1, &b, 1), PPS_ERR_INVALID);
    EXPECT_EQ(pps_get_value(&bad, 6, 1, 1, &b, 1, &length), PPS_ERR_INVALID);
    EXPECT_EQ(pps_delete_value(&bad, 6, 1, 1), PPS_ERR_INVALID);
    EXPECT_EQ(pps_get_info(&bad, &info), PPS_ERR_INVALID);
    EXPECT_EQ(pps_format(&bad, &fmt), PPS_ERR_INVALID);
    EXPECT_EQ(pps_probe(&bad), PPS_ERR_INVALID);
    EXPECT_EQ(pps_iterate_begin(&bad, 0, 0, &it, nullptr), PPS_ERR_INVALID);
    EXPECT_EQ(pps_client_register(&bad, uuid, &id), PPS_ERR_INVALID);
    EXPECT_EQ(pps_device_open(&bad), PPS_ERR_INVALID);
    pps_device_t copy{};
    EXPECT_EQ(pps_device_copy(&copy, &bad), PPS_ERR_INVALID);
  }
  // Nothing reached the store and no descriptor stays open.
  for (const auto &r : fk.log()) EXPECT_LT(r.number & 0xFF, 224u) << std::hex << r.number;
  EXPECT_EQ(fk.open_descriptors(), 0u);
  // A card reached without the driver cannot hold a store session.
  pps_device_t pci = dev;
  pci.kind = PPS_DEVICE_PCI_ADDRESS;
  pci.pci_address = "0000:05:00.0";
  EXPECT_EQ(pps_probe(&pci), PPS_ERR_PCI_ONLY);
  EXPECT_EQ(pps_device_open(&pci), PPS_ERR_NO_DRIVER) << "refused while the driver is loaded";
  // Paths: only control-device nodes.
  fk.script_record(VORTEL_IOCTL_PPS_GET_INFO, vortel_pps_info_arg{});
  const struct {
    std::string path;
    pps_result_t result;
  } paths[] = {{fk.node_path(3), PPS_OK}, {fk.root() + "/vxc", PPS_ERR_OPEN}, {fk.root() + "/vxd3", PPS_ERR_OPEN},
               {fk.root() + "/vxc3x", PPS_ERR_OPEN}, {fk.node_path(9), PPS_ERR_OPEN}};
  for (const auto &p : paths) {
    pps_device_t d{};
    d.version = 6;
    d.kind = PPS_DEVICE_PATH;
    d.path = p.path.c_str();
    EXPECT_EQ(pps_probe(&d), p.result) << p.path;
  }
  // Copies: the PCI kinds need the third layout.
  pps_device_t copy{};
  pci.version = 2;
  EXPECT_EQ(pps_device_copy(&copy, &pci), PPS_ERR_OTHER);
  pci.version = 3;
  ASSERT_EQ(pps_device_copy(&copy, &pci), PPS_OK);
  EXPECT_EQ(copy.version, 6u);
  EXPECT_EQ(copy.kind, uint32_t(PPS_DEVICE_PCI_ADDRESS));
  EXPECT_STREQ(copy.pci_address, "0000:05:00.0");
}

TEST_F(Pps, OpensAreCounted) {
  ASSERT_EQ(pps_device_open(&dev), PPS_OK);
  ASSERT_EQ(pps_device_open(&dev), PPS_OK);
  EXPECT_EQ(dev.open_count, 2);
  const uint8_t b = 7;
  ASSERT_EQ(pps_set_value(&dev, 6, 1, 1, &b, 1), PPS_OK);
  EXPECT_EQ(dev.open_count, 2);
  EXPECT_EQ(fk.open_descriptors(), 1u);
  EXPECT_EQ(pps_device_close(&dev), PPS_OK);
  EXPECT_EQ(fk.open_descriptors(), 1u);
  EXPECT_EQ(pps_device_close(&dev), PPS_OK);
  EXPECT_EQ(fk.open_descriptors(), 0u);
  // The old layout keeps its open state in the kind.
  pps_device_t old{};
  old.version = 1;
  old.kind = PPS_DEVICE_INDEX;
  old.index = 0;
  ASSERT_EQ(pps_device_open(&old), PPS_OK);
  EXPECT_EQ(old.kind, uint32_t(PPS_DEVICE_OPEN_V1));
  ASSERT_EQ(pps_device_close(&old), PPS_OK);
  EXPECT_EQ(old.kind, uint32_t(PPS_DEVICE_INDEX));
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

TEST_F(Pps, EnumerationAndTheDriverAbsent) {
  pps_enumerator_t e{};
  pps_device_t d{};
  std::vector<uint32_t> found;
  ASSERT_EQ(pps_set_version(7), PPS_OK);
  for (pps_result_t r = pps_devices_first(&e, &d); r == PPS_OK; r = pps_devices_next(&e, &d)) {
    EXPECT_EQ(d.kind, uint32_t(PPS_DEVICE_INDEX));
    EXPECT_EQ(d.version, 7u);
    found.push_back(d.index);
  }
  ASSERT_EQ(pps_set_version(PPS_VERSION_CURRENT), PPS_OK);
  EXPECT_EQ(found, (std::vector<uint32_t>{0, 3}));
  pps_device_t *list[4] = {};
  ASSERT_EQ(pps_devices_list(list, 4), 2u);
  EXPECT_EQ(list[1]->index, 3u);
  pps_free_list(list, 2);
  EXPECT_EQ(list[0], nullptr);
  EXPECT_EQ(pps_devices_list(list, 1), 1u);
  pps_free_list(list, 1);
  // No control device answers: nothing to enumerate, nothing to store.
  fk.remove_node(fk.node_path(0));
  fk.remove_node(fk.node_path(3));
  EXPECT_EQ(pps_devices_first(&e, &d), PPS_ERR_OPEN);
  const uint8_t b = 1;
  EXPECT_EQ(pps_set_value(&dev, 6, 1, 1, &b, 1), PPS_ERR_NO_DRIVER);
}

TEST_F(Pps, InformationWordsAndFormat) {
  vortel_pps_info_arg raw{};
  for (uint32_t i = 0; i < 6; ++i) raw.word[i] = 0x100000 + i * 3;
  fk.script_record(VORTEL_IOCTL_PPS_GET_INFO, raw);
  pps_info_t info{};
  ASSERT_EQ(pps_get_info(&dev, &info), PPS_OK);
  EXPECT_EQ(info.word[1], raw.word[0]);
  EXPECT_EQ(info.word[2], raw.word[2]);
  EXPECT_EQ(info.word[3], raw.word[4]);
  EXPECT_EQ(info.word[4], 0x80000u);
  EXPECT_EQ(info.word[5], raw.word[1] * raw.word[3]);
  fk.script(VORTEL_IOCTL_PPS_FORMAT, {}, 0);
  const pps_format_params_t fmt{1, {4096, 77}};
  ASSERT_EQ(pps_format(&dev, &fmt), PPS_OK);
  const auto in = fk.log().back().in;
  ASSERT_EQ(in.size(), sizeof(vortel_pps_format_arg));
  vortel_pps_format_arg sent{};
  std::memcpy(&sent, in.data(), sizeof sent);
  EXPECT_EQ(sent.flag, 1);
  EXPECT_EQ(sent.word[0], 4096u);
  EXPECT_EQ(sent.word[1], 77u);
}

TEST_F(Pps, IterationAndClients) {
  std::vector<uint32_t> modes;
  uint16_t next_key = 10;
  auto answer = [&](fake_call &c) -> long {
    auto *rec = static_cast<vortel_pps_iter_arg *>(c.arg);
    modes.push_back(rec->mode);
    if (next_key > 11) return -ENOENT;
    rec->client = 4;
    rec->key = next_key++;
    rec->length = 100;
    return 0;
  };
  fk.on(VORTEL_IOCTL_PPS_ITERATE, answer);
  fk.on(VORTEL_IOCTL_PPS_ITERATE_CLIENT, answer);
  const struct {
    uint16_t client, key;
    uint32_t mode;
  } starts[] = {{0, 0, 1}, {4, 0, 2}, {4, 9, 3}, {0, 9, 1}};
  for (const auto &s : starts) {
    next_key = 10;
    modes.clear();
    pps_iterator_t *it = nullptr;
    pps_key_t k{};
    ASSERT_EQ(pps_iterate_begin(&dev, s.client, s.key, &it, &k), PPS_OK);
    EXPECT_EQ(modes, (std::vector<uint32_t>{s.mode}));
    EXPECT_EQ(k.version, PPS_VERSION_CURRENT);
    EXPECT_EQ(k.client, 4);
    EXPECT_EQ(k.key, 10);
    EXPECT_EQ(k.length, 100u);
    ASSERT_EQ(pps_iterate_next(it, &k), PPS_OK);
    EXPECT_EQ(k.key, 11);
    EXPECT_EQ(pps_iterate_next(it, &k), PPS_ERR_NOT_FOUND);
    pps_iterator_free(it);
  }
  EXPECT_EQ(pps_iterate_next(nullptr, nullptr), PPS_ERR_NOT_FOUND);

  std::vector<uint16_t> ops;
  fk.on(VORTEL_IOCTL_PPS_CLIENT, [&](fake_call &c) -> long {
    auto *rec = static_cast<vortel_pps_client_arg *>(c.arg);
    ops.push_back(rec->op);
    if (rec->op == 1) std::memset(rec->uuid, 0xAB, sizeof rec->uuid);
    if (rec->op == 2 || rec->op == 3) rec->client = uint16_t(rec->uuid[0] + 100);
    return 0;
  });
  uint8_t uuid[16] = {5};
  uint16_t id = 0;
  ASSERT_EQ(pps_client_register(&dev, uuid, &id), PPS_OK);
  EXPECT_EQ(id, 105);
  ASSERT_EQ(pps_client_lookup(&dev, uuid, &id), PPS_OK);
  ASSERT_EQ(pps_client_uuid(&dev, 105, uuid), PPS_OK);
  EXPECT_EQ(uuid[15], 0xAB);
  ASSERT_EQ(pps_client_release(&dev, 105), PPS_OK);
  EXPECT_EQ(ops, (std::vector<uint16_t>{3, 2, 1, 4}));
  EXPECT_EQ(fk.open_descriptors(), 0u);
}

}  // namespace
