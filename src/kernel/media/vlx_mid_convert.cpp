// Older manufacturing information: the stored layout's readers, its
// conversion into sections, and the virtual-controller rewrite.
#include "media/vlx_mid_convert.h"

#include "engine/vortel_channel.h"
#include "media/kelvane_device.h"
#include "media/kelvane_pmp.h"
#include "platform/kvlx_log.h"
#include "platform/kvlx_mem.h"
#include "platform/kvlx_util.h"

namespace {

constexpr uint32_t kImage = VLX_MID_DATA_BYTES;

// The key names, each character complemented behind a length byte, so the
// driver's image does not carry them as text.
template <size_t N>
struct hidden_key {
  uint8_t bytes[N];
};
template <size_t N>
consteval hidden_key<N> hide(const char (&s)[N]) {
  hidden_key<N> k{};
  k.bytes[0] = uint8_t(N - 1);
  for (size_t i = 0; i + 1 < N; i++) k.bytes[i + 1] = uint8_t(~uint8_t(s[i]));
  return k;
}
constexpr auto kKeyA = hide("aux");
constexpr auto kKeyB = hide("product-variant");
constexpr auto kKeyC = hide("raid-ready");
constexpr auto kKeyD = hide("max-write-rate");
constexpr auto kKeyE = hide("reserve-limit");
constexpr auto kKeyF = hide("board-class");
const uint8_t *const kKeys[] = {kKeyA.bytes, kKeyB.bytes, kKeyC.bytes, kKeyD.bytes, kKeyE.bytes, kKeyF.bytes};

struct part_class {
  uint32_t part;
  uint8_t cls;
};
#define VLX_PART_ROWS(X)                                                                                        \
  X(400110, 1) X(400111, 1) X(400112, 1) X(400113, 1) X(400120, 1) X(400121, 1) X(400122, 1) X(400123, 1)    \
  X(400210, 2) X(400211, 2) X(400212, 2) X(400213, 2) X(400220, 2) X(400221, 2) X(400222, 2) X(400223, 2)    \
  X(400310, 3) X(400311, 3) X(400312, 3) X(400313, 3) X(400320, 3) X(400321, 3) X(400322, 3) X(400323, 3)    \
  X(400410, 4) X(400411, 4) X(400412, 4) X(400413, 4) X(400420, 4) X(400421, 4) X(400422, 4) X(400423, 4)    \
  X(400610, 6) X(400611, 6) X(400612, 6) X(400613, 6) X(400620, 6) X(400621, 6) X(400622, 6) X(400623, 6)    \
  X(400710, 7) X(400711, 7) X(400712, 7) X(400713, 7) X(400720, 7) X(400721, 7) X(400722, 7) X(400723, 7)    \
  X(400910, 9) X(400911, 9) X(400912, 9) X(400913, 9) X(400920, 9) X(400921, 9) X(400922, 9) X(400923, 9)    \
  X(400930, 9) X(400931, 9) X(400932, 9) X(400933, 9)
#define VLX_PART_ROW(p, c) {p, c},
const part_class kPartClasses[] = {VLX_PART_ROWS(VLX_PART_ROW)};
#undef VLX_PART_ROW
// The class-9 part whose Controller section has item 14 = 144 unless it is
// revision 1.
constexpr uint32_t kItem14Part = 400921;

uint8_t byte_at(const vlx_mid_record *rec, uint32_t off) { return off < kImage ? rec->data[off] : 0xFF; }
uint16_t u16_at(const vlx_mid_record *rec, uint32_t off)
{
  return uint16_t(byte_at(rec, off) | byte_at(rec, off + 1) << 8);
}
uint32_t u32_at(const vlx_mid_record *rec, uint32_t off)
{
  return uint32_t(u16_at(rec, off)) | uint32_t(u16_at(rec, off + 2)) << 16;
}

// A record at `off`: its type and whole length L + 2 when its CRC holds.
bool record_at(const vlx_mid_record *rec, uint16_t off, uint8_t *type, uint32_t *whole)
{
  if (off == VLX_MID_IMAGE_NONE) return false;
  const uint8_t L = byte_at(rec, off + 1u);
  uint8_t body[255];
  vlx_mid_image_read(rec, off + 2u, body, L);
  if (L == 0 || vlx_crc8(0xFF, body, L) != 0) return false;
  *type = byte_at(rec, off);
  *whole = uint32_t(L) + 2;
  return true;
}

// Copies a length-prefixed string at `*pos` of a record whose bytes end
// before `end`; false when it would overrun.
bool take_string(const vlx_mid_record *rec, uint32_t base, uint32_t *pos, uint32_t end, char *out, uint8_t *len)
{
  if (*pos >= end) return false;
  const uint8_t n = byte_at(rec, base + *pos);
  if (*pos + 1 + n > end) return false;
  vlx_mid_image_read(rec, base + *pos + 1, reinterpret_cast<uint8_t *>(out), n);
  out[n] = 0;
  *len = n;
  *pos += 1u + n;
  return true;
}

// The first record of a type among the seven pointers.
uint16_t first_of_type(const vlx_mid_record *rec, uint8_t want)
{
  for (uint32_t i = 0; i < VLX_MID_IMAGE_POINTERS; i++) {
    const uint16_t off = vlx_mid_image_record_offset(rec, i);
    if (off != VLX_MID_IMAGE_NONE && byte_at(rec, off) == want) return off;
  }
  return VLX_MID_IMAGE_NONE;
}

bool value_is_one(const vlx_mid_image_kv &kv) { return kv.value_len == 1 && kv.value[0] == '1'; }

bool value_number(const vlx_mid_image_kv &kv, uint32_t *v)
{
  uint32_t digits = 0;
  *v = vlx_parse_decimal(kv.value, &digits);
  return digits != 0;
}

// What the builders read once.
struct convert_ctx {
  vlx_mid_record out;
  vlx_mid_image_board board;
  vlx_mid_image_name name;
  vlx_mid_image_config config;
  vlx_mid_image_kv kv;
  bool have_board, have_name, have_config;
  uint32_t part, revision, cls;
  char serial[24];
};

int board_section(const vlx_mid_record *img, convert_ctx *x, vlx_mid_cursor *c)
{
  if (vlx_mid_section_open(c, VLX_MID_SECTION_BOARD) != 0) return -1;
  uint8_t level = 0;
  if (x->have_board) {
    vlx_mid_add_string(c, 1, x->serial);
    vlx_mid_add_string(c, 2, x->board.str[1]);
    vlx_mid_add_u16(c, 3, uint16_t(x->cls));
    vlx_mid_add_string(c, 5, x->board.str[2]);
    if (x->cls >= 1 && x->cls <= 4) level = 2;
  }
  if (x->have_config) {
    if (x->config.v5 != 0xFFFFFFFFu) vlx_mid_add_u32(c, 6, x->config.v5);
    vlx_mid_add_u8(c, 9, uint8_t(x->config.flags & 1));
    if (x->config.flags & (1u << 5))
      level = 1;
    else if (x->config.flags & (1u << 1))
      level = 2;
  }
  vlx_mid_add_u8(c, 7, level);
  (void)img;
  return vlx_mid_section_close(c);
}

int product_section(const vlx_mid_record *img, convert_ctx *x, vlx_mid_cursor *c)
{
  if (vlx_mid_section_open(c, VLX_MID_SECTION_PRODUCT) != 0) return -1;
  if (x->have_name) {
    vlx_mid_add_string(c, 1, x->name.str[0]);
    const bool fs = x->name.len[1] >= 2 && x->name.str[1][0] == 'F' && x->name.str[1][1] == 'S';
    vlx_mid_add_string(c, fs ? 3 : 6, x->name.str[1]);
  }
  for (uint32_t i = 0; i < VLX_MID_IMAGE_POINTERS; i++)
    if (vlx_mid_image_keyvalue(img, i, &x->kv) == 0 && vlx_mid_key_matches(x->kv.key, x->kv.key_len, VLX_MID_KEY_B))
      vlx_mid_add_string(c, 9, x->kv.value);
  if (x->have_board && !(x->have_config && (x->config.flags & 1))) vlx_mid_add_string(c, 10, x->serial);
  return vlx_mid_section_close(c);
}

void main_conversion(const vlx_mid_record *img, convert_ctx *x, vlx_mid_cursor *c)
{
  if (board_section(img, x, c) != 0) return;
  if (vlx_mid_section_open(c, VLX_MID_SECTION_CONTROLLER) != 0) return;
  vlx_mid_add_u32(c, 18, 1000);
  vlx_mid_add_u32(c, 16, 300);
  vlx_mid_add_u32(c, 17, 100);
  bool no_product = false;
  if (x->have_config) {
    const vlx_mid_image_config &k = x->config;
    if (k.v1 != 0xFFFFFFFFu) vlx_mid_add_u32(c, 1, k.v1 == 353000 ? 352000 : k.v1);
    if (k.v2 != 0xFFFFFFFFu) vlx_mid_add_u32(c, 2, k.v2);
    if (k.v3 != 0xFFFFFFFFu) vlx_mid_add_u32(c, 3, k.v3);
    for (uint8_t b = 6; b <= 9; b++) vlx_mid_add_u8(c, b, uint8_t((k.flags >> b) & 1));
    if (k.life != 0xFFFF) vlx_mid_add_u32(c, 10, k.life);
    vlx_mid_add_u16(c, 13, (k.flags & (1u << 2)) ? 100 : 85);
    const uint32_t part = x->have_board ? x->part : 0, rev = x->have_board ? x->revision : 0;
    if ((k.flags & (1u << 3)) || (part == kItem14Part && rev != 1)) vlx_mid_add_u8(c, 14, 144);
    no_product = (k.flags & 1) != 0;
  }
  for (uint32_t i = 0; i < VLX_MID_IMAGE_POINTERS; i++) {
    if (vlx_mid_image_keyvalue(img, i, &x->kv) != 0) continue;
    const vlx_mid_image_kv &kv = x->kv;
    uint32_t v = 0;
    if (vlx_mid_key_matches(kv.key, kv.key_len, VLX_MID_KEY_C)) {
      vlx_mid_add_u8(c, 4, value_is_one(kv) ? 1 : 0);
    } else if (vlx_mid_key_matches(kv.key, kv.key_len, VLX_MID_KEY_D)) {
      if (value_number(kv, &v) && v > 0) vlx_mid_add_u16(c, 11, uint16_t(v));
    } else if (vlx_mid_key_matches(kv.key, kv.key_len, VLX_MID_KEY_E)) {
      if (value_number(kv, &v) && v > 30) vlx_mid_add_u16(c, 12, uint16_t(v));
    } else if (vlx_mid_key_matches(kv.key, kv.key_len, VLX_MID_KEY_F)) {
      if (value_number(kv, &v)) vlx_mid_add_u8(c, 5, uint8_t(v));
    }
  }
  vlx_mid_section_close(c);
  if (vlx_mid_section_open(c, VLX_MID_SECTION_NAND) != 0) return;
  vlx_mid_add_u32(c, 12, 1);
  if (x->have_config) {
    const vlx_mid_image_config &k = x->config;
    if (k.type > 8 && k.w[3] != 0xFFFF) vlx_mid_add_u32(c, 14, k.w[3]);
    if (k.type == 12) {
      if (k.v6 != 0xFFFFFFFFu) vlx_mid_add_u32(c, 2, k.v6);
      for (uint8_t i = 0; i < 4; i++)
        if (k.x[i] != 0xFFFF) vlx_mid_add_u32(c, uint8_t(3 + i), k.x[i]);
    }
  }
  vlx_mid_section_close(c);
  if (!no_product) product_section(img, x, c);
}

void adapter_conversion(const vlx_mid_record *img, convert_ctx *x, vlx_mid_cursor *c)
{
  if (board_section(img, x, c) != 0) return;
  if (product_section(img, x, c) != 0) return;
  if (vlx_mid_section_open(c, VLX_MID_SECTION_POWER) != 0) return;
  for (uint32_t i = 0; i < VLX_MID_IMAGE_POINTERS; i++)
    if (vlx_mid_image_keyvalue(img, i, &x->kv) == 0 && vlx_mid_key_matches(x->kv.key, x->kv.key_len, VLX_MID_KEY_A) &&
        value_is_one(x->kv))
      vlx_mid_add_u8(c, 1, 1);
  vlx_mid_section_close(c);
}

}  // namespace

void vlx_mid_image_read(const struct vlx_mid_record *rec, uint32_t offset, uint8_t *buf, uint32_t count)
{
  for (uint32_t i = 0; i < count; i++) buf[i] = byte_at(rec, offset + i);
}

int vlx_mid_image_header(const struct vlx_mid_record *rec)
{
  if (vlx_crc8(0xFF, rec->data, 16) != 0) return -1;
  return rec->data[0] == 1 ? 0 : -2;
}

uint16_t vlx_mid_image_record_offset(const struct vlx_mid_record *rec, uint32_t index)
{
  if (index >= VLX_MID_IMAGE_POINTERS || vlx_mid_image_header(rec) != 0) return VLX_MID_IMAGE_NONE;
  return u16_at(rec, 1 + 2 * index);
}

int vlx_mid_image_board_record(const struct vlx_mid_record *rec, struct vlx_mid_image_board *out)
{
  const uint16_t off = vlx_mid_image_record_offset(rec, 0);
  uint8_t type;
  uint32_t whole;
  if (!record_at(rec, off, &type, &whole) || type != 2) return -1;
  // Strings from byte 22; four bytes and the CRC byte follow them.
  const uint32_t end = whole - 5;
  uint32_t pos = 22;
  if (whole < 27) return -1;
  for (int i = 0; i < 4; i++)
    if (!take_string(rec, off, &pos, end, out->str[i], &out->len[i])) return -1;
  out->serial = 0;
  for (uint32_t i = 0; i < 6; i++) out->serial = out->serial << 8 | byte_at(rec, off + 2 + i);
  return 0;
}

int vlx_mid_image_name_record(const struct vlx_mid_record *rec, struct vlx_mid_image_name *out)
{
  const uint16_t off = first_of_type(rec, 3);
  uint8_t type;
  uint32_t whole;
  if (!record_at(rec, off, &type, &whole)) return -1;
  uint32_t pos = 2;
  for (int i = 0; i < 2; i++)
    if (!take_string(rec, off, &pos, whole - 1, out->str[i], &out->len[i])) return -1;
  return 0;
}

int vlx_mid_image_keyvalue(const struct vlx_mid_record *rec, uint32_t index, struct vlx_mid_image_kv *out)
{
  if (index >= VLX_MID_IMAGE_POINTERS) return -2;
  if (vlx_mid_image_header(rec) != 0) return -3;
  const uint16_t off = vlx_mid_image_record_offset(rec, index);
  uint8_t type;
  uint32_t whole;
  if (!record_at(rec, off, &type, &whole) || type != 4) return -1;
  uint32_t pos = 2;
  if (!take_string(rec, off, &pos, whole - 1, out->key, &out->key_len)) return -1;
  if (!take_string(rec, off, &pos, whole - 1, out->value, &out->value_len)) return -1;
  return 0;
}

int vlx_mid_image_config_record(const struct vlx_mid_record *rec, struct vlx_mid_image_config *out)
{
  uint16_t off = VLX_MID_IMAGE_NONE;
  for (uint32_t i = 0; i < VLX_MID_IMAGE_POINTERS && off == VLX_MID_IMAGE_NONE; i++) {
    const uint16_t o = vlx_mid_image_record_offset(rec, i);
    const uint8_t t = o != VLX_MID_IMAGE_NONE ? byte_at(rec, o) : 0;
    if (t >= 8 && t <= 11) off = o;
  }
  uint8_t type;
  uint32_t whole;
  if (!record_at(rec, off, &type, &whole)) return -1;
  if (type == 10 && whole == 54) type = 12;
  static const uint32_t crc_at[] = {10, 18, 26, 38, 53};  // types 8 to 12
  if (whole < crc_at[type - 8] + 1) return -1;
  kvlx_memset(out, 0xFF, sizeof(*out));
  out->type = type;
  out->flags = uint64_t(u32_at(rec, off + 2u)) | uint64_t(u32_at(rec, off + 6u)) << 32;
  if (type >= 9)
    for (uint32_t i = 0; i < 4; i++) out->w[i] = u16_at(rec, off + 10 + 2 * i);
  if (type >= 10) {
    out->v1 = u32_at(rec, off + 18u);
    out->v2 = u32_at(rec, off + 22u);
  }
  if (type == 11) {
    out->v3 = u32_at(rec, off + 26u);
    out->v4 = u32_at(rec, off + 30u);
    out->v5 = u32_at(rec, off + 34u);
  }
  if (type == 12) {
    out->b26 = byte_at(rec, off + 26u);
    out->v3 = u32_at(rec, off + 27u);
    out->v4 = u32_at(rec, off + 31u);
    out->v5 = u32_at(rec, off + 35u);
    out->life = u16_at(rec, off + 39u);
    out->v6 = u32_at(rec, off + 41u);
    for (uint32_t i = 0; i < 4; i++) out->x[i] = u16_at(rec, off + 45 + 2 * i);
  }
  return 0;
}

int vlx_mid_image_all_pointers(const struct vlx_mid_record *rec)
{
  const int h = vlx_mid_image_header(rec);
  if (h != 0) return h;
  for (uint32_t i = 0; i < VLX_MID_IMAGE_POINTERS; i++)
    if (u16_at(rec, 1 + 2 * i) == VLX_MID_IMAGE_NONE) return 0;
  return 1;
}

int vlx_mid_image_type5(const struct vlx_mid_record *rec, uint8_t out[7])
{
  const uint16_t off = first_of_type(rec, 5);
  if (off == VLX_MID_IMAGE_NONE) return -1;
  vlx_mid_image_read(rec, off, out, 7);
  uint8_t body[255];
  const uint8_t n = byte_at(rec, off + 1u);
  vlx_mid_image_read(rec, off + 2u, body, n);
  return n != 0 && vlx_crc8(0xFF, body, n) == 0 ? 0 : -1;
}

int vlx_mid_image_type7(const struct vlx_mid_record *rec, uint8_t out[8])
{
  vlx_mid_image_read(rec, 256, out, 8);
  return out[0] == 7 && vlx_crc8(0xFF, out + 1, 7) == 0 ? 0 : -1;
}

uint32_t vlx_mid_part_number(const struct vlx_mid_image_board *b)
{
  char six[7] = {};
  for (int i = 0; i < 6 && i < b->len[2]; i++) six[i] = b->str[2][i];
  uint32_t digits;
  return vlx_parse_decimal(six, &digits);
}

uint32_t vlx_mid_part_revision(const struct vlx_mid_image_board *b)
{
  if (b->len[2] < 10) return 0;
  char two[3] = {b->str[2][10], b->len[2] > 11 ? b->str[2][11] : char(0), 0};
  if (b->len[2] < 11) two[0] = 0;
  uint32_t digits;
  return vlx_parse_decimal(two, &digits);
}

uint32_t vlx_mid_part_class(uint32_t part)
{
  for (const part_class &p : kPartClasses)
    if (p.part == part) return p.cls;
  kvlx_print("<3>vlxerr MID1 Unknown Part: %d\n", int(part));
  return 0;
}

void vlx_mid_serial_number(const struct vlx_mid_image_board *b, char *buf, size_t size)
{
  kvlx_snprintf(buf, size, "%lu", (unsigned long)b->serial);
}

int vlx_mid_key_matches(const char *key, uint32_t key_len, int which)
{
  if (which < 0 || which > VLX_MID_KEY_F) return 0;
  const uint8_t *k = kKeys[which];
  if (key_len < k[0]) return 0;
  for (uint32_t i = 0; i < k[0]; i++)
    if (uint8_t(key[i]) != uint8_t(~k[i + 1])) return 0;
  return 1;
}

int vlx_mid_convert(struct vortel_channel *ch, struct vlx_mid_record *rec, const struct vlx_mid_address *addr)
{
  (void)ch;
  if (addr == nullptr || addr->kind != VLX_MID_KIND_EEPROM) return -22;
  const uint32_t dev = addr->device;
  if (dev != VLX_MID_EEPROM_MAIN && dev != VLX_MID_EEPROM_ADAPTER_A && dev != VLX_MID_EEPROM_ADAPTER_B) return -14;
  convert_ctx *x = static_cast<convert_ctx *>(kvlx_malloc(sizeof(convert_ctx)));
  if (x == nullptr) return -12;
  kvlx_memset(x, 0, sizeof(*x));
  x->have_board = vlx_mid_image_board_record(rec, &x->board) == 0;
  x->have_name = vlx_mid_image_name_record(rec, &x->name) == 0;
  x->have_config = vlx_mid_image_config_record(rec, &x->config) == 0;
  if (x->have_board) {
    x->part = vlx_mid_part_number(&x->board);
    x->revision = vlx_mid_part_revision(&x->board);
    x->cls = vlx_mid_part_class(x->part);
    vlx_mid_serial_number(&x->board, x->serial, sizeof(x->serial));
  }
  vlx_mid_cursor c;
  vlx_mid_cursor_init(&c, &x->out);
  vlx_mid_buffer_reset(&x->out);
  if (dev == VLX_MID_EEPROM_MAIN)
    main_conversion(rec, x, &c);
  else
    adapter_conversion(rec, x, &c);
  kvlx_memcpy(rec, &x->out, sizeof(*rec));
  kvlx_free(x, sizeof(*x));
  return 0;
}

namespace {

// New value of a capacity figure; false when the figures give none.
struct vc_figures {
  uint32_t n, K, Q, D, c;
  int multiple;
};

bool vc_divisor_ok(const vc_figures &f)
{
  if (f.n == 0) return false;
  if (f.c >= 2) return f.multiple ? f.n * f.K - f.Q != 0 : f.D != 0;
  return f.multiple ? f.D != 0 : f.K / f.n - f.Q != 0;
}

uint32_t ceil100(uint32_t x) { return (x + 99) / 100 * 100; }

uint32_t vc_value(const vc_figures &f, uint32_t g)
{
  if (f.c >= 2)
    return f.multiple ? g * f.D / (f.n * f.K - f.Q) : ceil100(g * (f.n * f.K - f.Q) / f.D);
  return f.multiple ? g * (f.K / f.n - f.Q) / f.D : ceil100(g * f.D / (f.K / f.n - f.Q));
}

}  // namespace

int vlx_mid_configure_virtual_controller(struct vortel_channel *ch, int multiple, uint32_t count)
{
  const char *name = vortel_channel_bus_name(ch);
  const char *how = multiple ? "multiple" : "single";
  const char *plural = multiple ? "s" : "";
  kvlx_print("<6>vlxinf %s: Configuring for %s virtual controller%s.\n", name, how, plural);
  vortel_nand_device *dev = kelvane_channel_device(ch);
  vart_addr node{};
  if (!kelvane_board_link_address_get(dev, &node) || node.len == 0) {
    kvlx_print("<3>vlxerr %s: Unable to find address for virtual controller mid rewrite.\n", name);
    return 1;
  }
  const vc_figures f{count, ch->geometry.total_pads, ch->geometry.parity_pads, ch->geometry.data_pads, ch->vc_count,
                     multiple};
  // A count of 0 or figures that divide by 0 give no capacity to write.
  if (!vc_divisor_ok(f)) return 1;
  vlx_mid_record *old = static_cast<vlx_mid_record *>(kvlx_malloc(sizeof(vlx_mid_record)));
  vlx_mid_record *nu = static_cast<vlx_mid_record *>(kvlx_malloc(sizeof(vlx_mid_record)));
  int result = 1;
  bool rewritten = false, failed = false;
  if (old == nullptr || nu == nullptr) goto out;
  for (uint32_t len = node.len > 8 ? 8 : node.len; len >= 1; len--) {
    vlx_mid_address a{};
    a.kind = 1;
    a.node.len = uint8_t(len);
    for (uint32_t i = 0; i < len; i++) a.node.path[i] = node.path[i];
    a.node.selector = 0;
    if (vlx_mid_fetch(ch, &a, old) != 0) continue;
    vlx_mid_cursor r;
    vlx_mid_cursor_init(&r, old);
    if (vlx_mid_section_find(&r, VLX_MID_SECTION_CONTROLLER) == 0) {
      int current = 0;
      uint8_t v;
      if (vlx_mid_item_find(&r, 24) == 0 && vlx_mid_item_u8(&r, &v) == 0 && v >= 2) current = 1;
      if (current == (multiple ? 1 : 0)) {
        kvlx_print("<6>vlxinf %s: Already configured for %s virtual controller%s.\n", name, how, plural);
        result = 0;
        goto out;
      }
    }
    vlx_mid_cursor w;
    vlx_mid_cursor_init(&w, nu);
    vlx_mid_buffer_reset(nu);
    bool changed = false;
    vlx_mid_cursor_init(&r, old);
    for (int s = vlx_mid_section_first(&r); s == 0; s = vlx_mid_section_next(&r)) {
      const uint8_t id = vlx_mid_section_id(&r);
      if (vlx_mid_section_open(&w, id) != 0) break;
      for (int i = vlx_mid_item_first(&r); i == 0; i = vlx_mid_item_next(&r)) {
        uint8_t tag = 0;
        vlx_mid_item_tag(&r, &tag);
        uint32_t g;
        if (id == VLX_MID_SECTION_CONTROLLER && tag == 24) continue;
        if (id == VLX_MID_SECTION_CONTROLLER && (tag == 1 || tag == 23 || tag == 3) && vlx_mid_item_u32(&r, &g) == 0) {
          vlx_mid_add_u32(&w, tag, vc_value(f, g));
          changed = true;
          continue;
        }
        vlx_mid_item_copy(&w, &r);
      }
      if (id == VLX_MID_SECTION_CONTROLLER && multiple) vlx_mid_add_u8(&w, 24, uint8_t(count));
      vlx_mid_section_close(&w);
    }
    vlx_mid_add_terminator(&w);
    if (changed) {
      rewritten = true;
      if (vlx_mid_write_record(ch, &a, nu) != 0) {
        failed = true;
        kvlx_print("<3>vlxerr %s: Virtual controller MID rewrite failed.\n", name);
      }
    }
  }
  if (rewritten) {
    vlx_mid_cache_flush(ch);
    result = failed ? 1 : 0;
  }
out:
  if (old != nullptr) kvlx_free(old, sizeof(*old));
  if (nu != nullptr) kvlx_free(nu, sizeof(*nu));
  return result;
}
