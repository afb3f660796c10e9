// Manufacturing-information record writer.
#include "card/mid_gen.h"

#include <stdexcept>
#include <utility>

namespace card::mid {

// Works bit by bit from the most significant bit, starting at 0xFFFF and applying no final XOR.
// Empty input skips the loop and gives 0xFFFF, so a section without items stores FF FF.
uint16_t crc16(const uint8_t *data, size_t len) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < len; i++) {
    crc ^= uint16_t(data[i] << 8);
    for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

Item Item::u8(uint8_t tag, uint8_t v) { return Item{tag, {v}}; }
// Values go low byte first: 0x1234 is stored as 34 12.
Item Item::u16(uint8_t tag, uint16_t v) { return Item{tag, {uint8_t(v), uint8_t(v >> 8)}}; }
Item Item::u32(uint8_t tag, uint32_t v) {
  return Item{tag, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
}
Item Item::str(uint8_t tag, const std::string &s) { return Item{tag, std::vector<uint8_t>(s.begin(), s.end())}; }
Item Item::bytes(uint8_t tag, std::vector<uint8_t> b) { return Item{tag, std::move(b)}; }

namespace {
// Lays the sections out in order and throws rather than shorten anything. When offsets is given it
// receives the position of each section's first header byte, not of its items.
std::vector<uint8_t> bytes_of(const Record &rec, std::vector<size_t> *offsets) {
  std::vector<uint8_t> out;
  for (const Section &s : rec.sections) {
    if (offsets) offsets->push_back(out.size());
    std::vector<uint8_t> items;
    for (const Item &it : s.items) {
      // The length is stored in one byte. A value of 256 bytes would be recorded as 0, and its
      // contents would then be read as further items.
      if (it.value.size() > 255) throw std::length_error("item value longer than 255 bytes");
      items.push_back(it.tag);
      items.push_back(uint8_t(it.value.size()));
      items.insert(items.end(), it.value.begin(), it.value.end());
    }
    // The stored length covers the items and the two CRC bytes but not the four header bytes. One
    // u16 item takes 4 bytes, so L is 6 and the section takes 10.
    size_t L = items.size() + 2;
    out.push_back(2);
    out.push_back(s.id);
    out.push_back(uint8_t(L));
    out.push_back(uint8_t(L >> 8));
    out.insert(out.end(), items.begin(), items.end());
    // The CRC covers the items alone; the id and the length stay outside it.
    uint16_t c = crc16(items.data(), items.size());
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  if (rec.terminator) out.push_back(0);
  // The terminator counts toward the limit. encode copies the result without a size check of its
  // own.
  if (out.size() > 1024) throw std::length_error("record longer than 1024 bytes");
  return out;
}
}  // namespace

Image encode(const Record &rec) {
  std::vector<uint8_t> b = bytes_of(rec, nullptr);
  Image img;
  img.fill(0xFF);
  std::copy(b.begin(), b.end(), img.begin());
  return img;
}

std::vector<size_t> section_offsets(const Record &rec) {
  std::vector<size_t> off;
  bytes_of(rec, &off);
  return off;
}

// Each section gets its fixed items, then the optional ones that are set, then the caller's
// extras. Nothing is sorted or merged, so an extra with a tag already present is written as a
// second item.
Record describe(const CardDescription &c) {
  Record r;
  Section product{kProduct, {Item::str(1, c.product_name), Item::str(10, c.product_name_2)}};
  if (!c.min_driver_version.empty()) product.items.push_back(Item::str(11, c.min_driver_version));
  const std::pair<uint8_t, const std::string *> product_parts[] = {
      {3, &c.part_number_sku}, {4, &c.part_number_pa}, {5, &c.part_number_ma}, {9, &c.oem_part_number_replacement}};
  for (const auto &[tag, text] : product_parts)
    if (!text->empty()) product.items.push_back(Item::str(tag, *text));
  product.items.insert(product.items.end(), c.more_product.begin(), c.more_product.end());
  r.sections.push_back(product);

  Section board{kBoard, {Item::str(1, c.board_serial), Item::u16(3, c.board_class), Item::u32(6, c.pcie_bandwidth_mbps)}};
  if (c.min_fan_rpm) board.items.push_back(Item::u16(11, c.min_fan_rpm));
  if (!c.part_number_ea.empty()) board.items.push_back(Item::str(4, c.part_number_ea));
  if (!c.part_number_legacy.empty()) board.items.push_back(Item::str(5, c.part_number_legacy));
  board.items.insert(board.items.end(), c.more_board.begin(), c.more_board.end());
  r.sections.push_back(board);

  Section ctl{kController,
              {Item::u32(1, c.capacity_mb), Item::u32(2, c.sector_size), Item::u32(3, c.endurance),
               Item::u16(10, c.lifespan_days), Item::u16(11, c.block_range_base), Item::u16(12, c.block_range_count),
               Item::u16(13, c.temp_range), Item::u32(23, c.max_capacity_mb)}};
  // Zero means the item is left out. To record an explicit zero, put the item in more_controller.
  if (c.sensor_address) ctl.items.push_back(Item::u8(14, c.sensor_address));
  if (c.nand_module_mask) ctl.items.push_back(Item::u8(15, c.nand_module_mask));
  ctl.items.insert(ctl.items.end(), c.more_controller.begin(), c.more_controller.end());
  r.sections.push_back(ctl);

  if (c.external_power_override) r.sections.push_back(Section{kPower, {Item::u8(1, 1)}});

  Section nand{kNand, {Item::u16(10, c.read_disturb_k), Item::u16(11, c.refresh_k), Item::u16(16, c.aging_factor)}};
  if (!c.eq_blob_1.empty()) nand.items.push_back(Item::bytes(7, c.eq_blob_1));
  nand.items.insert(nand.items.end(), c.more_nand.begin(), c.more_nand.end());
  r.sections.push_back(nand);
  // Omission comes last so that it also removes a section filled from the caller's extras. An id
  // with no section changes nothing.
  for (uint8_t id : c.omit_sections) r = without_section(r, id);
  return r;
}

Image with_bad_crc(const Record &rec, size_t section_index) {
  Image img = encode(rec);
  std::vector<size_t> off = section_offsets(rec);
  if (section_index >= off.size()) throw std::out_of_range("no such section");
  size_t s = off[section_index];
  size_t L = size_t(img[s + 2]) | size_t(img[s + 3]) << 8;
  // The CRC follows the items, and L includes it, so this is its low byte. For a section at 0 with
  // L 6 it is byte 8. Flipping one bit guarantees a mismatch while the items stay intact.
  img[s + 4 + L - 2] ^= 0x01;
  return img;
}

Record without_section(Record rec, uint8_t id) {
  std::erase_if(rec.sections, [&](const Section &s) { return s.id == id; });
  return rec;
}

// The whole record is encoded first, so one over the size limit still throws. A keep at or beyond
// the image size leaves the image whole.
Image truncated(const Record &rec, size_t keep) {
  Image img = encode(rec);
  for (size_t i = keep; i < img.size(); i++) img[i] = 0xFF;
  return img;
}

}  // namespace card::mid
