// Equalisation records (hw_contract.h Q3).
#include "card/eq_gen.h"

#include "card/hw_contract.h"

namespace card::eq {

std::vector<uint8_t> pack(Number n) {
  const uint32_t m = uint32_t(n.first) & 0x7FF, e = uint32_t(n.second) & 0x1F;
  return {uint8_t(e | (m & 7) << 5), uint8_t(m >> 3)};
}

namespace {
void append(std::vector<uint8_t> &r, const std::vector<Number> &numbers) {
  for (const Number &n : numbers) {
    const auto b = pack(n);
    r.insert(r.end(), b.begin(), b.end());
  }
}
}  // namespace

std::vector<uint8_t> retention(uint8_t type, uint8_t model, uint8_t step, uint8_t divisor, uint16_t lowest,
                               const std::vector<Number> &numbers) {
  std::vector<uint8_t> r = {type, model, step, divisor, uint8_t(lowest), uint8_t(lowest >> 8)};
  append(r, numbers);
  return r;
}

std::vector<uint8_t> endurance(uint8_t model, uint16_t strength, uint16_t target, const std::vector<Number> &numbers) {
  std::vector<uint8_t> r = {hw::eq::kEndurance, model, uint8_t(strength), uint8_t(strength >> 8), uint8_t(target),
                            uint8_t(target >> 8)};
  append(r, numbers);
  return r;
}

}  // namespace card::eq
