// Read-level equalisation: the integer single precision against the host's
// floating point, the temperature table, the models and their decoding,
// predicted and learned levels, and the stepped retries of a failed read.
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "card/eq_gen.h"
#include "ebmap_fixture.h"
#include "engine/kelvane_request.h"
#include "media/kelvane_device.h"
#include "media/kelvane_eq.h"
#include "media/kelvane_nand.h"
#include "vmk/testing/host_test.h"

namespace {

float as_float(kelvane_f32 v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
kelvane_f32 bits(float f) {
  kelvane_f32 v;
  std::memcpy(&v, &f, 4);
  return v;
}
// Equal as IEEE results: the same bits, or both NaN.
bool same(float want, kelvane_f32 got) {
  if (std::isnan(want)) return kelvane_f32_is_nan(got);
  return bits(want) == got;
}

int count_lines(const std::string &text) {
  int n = 0;
  for (auto &l : vmk_testing::log_lines()) n += l.find(text) != std::string::npos;
  return n;
}

// ---------------------------------------------------------------------------
// Single precision.

TEST(EqFloat, BasicOperationsRoundLikeTheHardware) {
  std::mt19937 rng(20261227);
  // Random patterns over the whole range, and values near one another so
  // that subtraction cancels and ties occur.
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY, NAN, 1e-45f, -1e-45f, 1.17549435e-38f,
                            3.4028235e38f, 16777216.0f, 16777217.0f, 0.5f, 1.5f, 2.5f};
  auto pick = [&](int i) -> float {
    switch (i % 4) {
      case 0: return as_float(rng());
      case 1: return specials[rng() % (sizeof(specials) / sizeof(specials[0]))];
      case 2: return as_float((rng() & 0x807FFFFFu) | ((rng() % 4 + 125) << 23));
      default: return as_float(rng() & 0x80FFFFFFu);  // subnormal and small
    }
  };
  for (int i = 0; i < 200000; i++) {
    const float a = pick(i), b = (i % 3 == 0) ? as_float(bits(a) + (rng() % 5) - 2) : pick(i / 4);
    const kelvane_f32 x = bits(a), y = bits(b);
    ASSERT_TRUE(same(a + b, kelvane_f32_add(x, y))) << std::hexfloat << a << " + " << b;
    ASSERT_TRUE(same(a - b, kelvane_f32_sub(x, y))) << std::hexfloat << a << " - " << b;
    ASSERT_TRUE(same(a * b, kelvane_f32_mul(x, y))) << std::hexfloat << a << " * " << b;
    ASSERT_TRUE(same(a / b, kelvane_f32_div(x, y))) << std::hexfloat << a << " / " << b;
    ASSERT_EQ(a < b, kelvane_f32_lt(x, y)) << std::hexfloat << a << " < " << b;
  }
}

TEST(EqFloat, IntegerConversions) {
  std::mt19937 rng(7);
  const int32_t edge[] = {0, 1, -1, 16777217, -16777217, 16777219, INT32_MAX, INT32_MIN, 33554435};
  for (int32_t v : edge) EXPECT_TRUE(same(float(v), kelvane_f32_from_i32(v))) << v;
  for (int i = 0; i < 100000; i++) {
    const int32_t v = int32_t(rng());
    ASSERT_TRUE(same(float(v), kelvane_f32_from_i32(v))) << v;
    // Back, rounded to nearest even, for values that fit.
    const float f = as_float((rng() & 0x807FFFFFu) | ((rng() % 31 + 120) << 23));
    ASSERT_EQ(long(std::nearbyint(f)), kelvane_f32_to_i32(bits(f))) << std::hexfloat << f;
  }
  EXPECT_EQ(kelvane_f32_to_i32(bits(2.5f)), 2);
  EXPECT_EQ(kelvane_f32_to_i32(bits(3.5f)), 4);
  EXPECT_EQ(kelvane_f32_to_i32(bits(-2.5f)), -2);
  EXPECT_EQ(kelvane_f32_to_i32(bits(3e9f)), INT32_MAX);
  EXPECT_EQ(kelvane_f32_to_i32(bits(-3e9f)), INT32_MIN);
  EXPECT_EQ(kelvane_f32_to_i32(KELVANE_F32_NAN), INT32_MAX);
}

TEST(EqFloat, ExpAndLnWithinAFewUnitsInTheLastPlace) {
  auto close = [](float want, kelvane_f32 got) {
    const float g = as_float(got);
    return std::fabs(g - want) <= std::fabs(want) * 6e-7f + 1e-38f;
  };
  for (float x = -87.0f; x <= 88.0f; x += 0.0731f)
    ASSERT_TRUE(close(std::exp(x), kelvane_f32_exp(bits(x)))) << x << " " << as_float(kelvane_f32_exp(bits(x)));
  for (float x = 1e-30f; x < 3e38f; x *= 1.37f)
    ASSERT_TRUE(close(std::log(x), kelvane_f32_ln(bits(x)))) << x << " " << as_float(kelvane_f32_ln(bits(x)));
  for (float x = 0.5f; x < 2.0f; x += 0.001f)
    ASSERT_NEAR(std::log(x), as_float(kelvane_f32_ln(bits(x))), 1e-7f) << x;
  EXPECT_EQ(kelvane_f32_exp(bits(0.0f)), KELVANE_F32_ONE);
  EXPECT_EQ(kelvane_f32_ln(KELVANE_F32_ONE), 0u);
  EXPECT_EQ(kelvane_f32_exp(bits(89.0f)), KELVANE_F32_INF);
  EXPECT_EQ(kelvane_f32_exp(bits(-110.0f)), 0u);
  EXPECT_EQ(kelvane_f32_ln(0), KELVANE_F32_INF | 0x80000000u);
  EXPECT_TRUE(kelvane_f32_is_nan(kelvane_f32_ln(bits(-1.0f))));
  EXPECT_EQ(kelvane_f32_ln(KELVANE_F32_INF), KELVANE_F32_INF);
  EXPECT_TRUE(close(std::log(1e-44f), kelvane_f32_ln(bits(1e-44f))));  // subnormal
}

// ---------------------------------------------------------------------------
// Temperature.

TEST(EqTemperature, TableFollowsTheLawAndKeepsItsPins) {
  EXPECT_EQ(kelvane_eq_temp_factor[0], 2560u);
  EXPECT_EQ(kelvane_eq_temp_factor[40], 1000000u);
  EXPECT_EQ(kelvane_eq_temp_factor[100], 700928669u);
  for (int t = 1; t <= 100; t++) {
    EXPECT_GT(kelvane_eq_temp_factor[t], kelvane_eq_temp_factor[t - 1]) << t;
    const double law = 1e6 * std::exp(12761.0 * (1.0 / 313.15 - 1.0 / (273.15 + t)));
    EXPECT_NEAR(kelvane_eq_temp_factor[t] / law, 1.0, 1e-3) << t;
  }
}

TEST(EqTemperature, AgeAtTheCardTemperature) {
  EbmapMemory *unused = nullptr;
  (void)unused;
  EXPECT_EQ(kelvane_eq_age_at("vxc0", 123456, 40), 123456u);
  // About 701 times at 100 C.
  EXPECT_EQ(kelvane_eq_age_at("vxc0", 1000, 100), 700928u);
  EXPECT_EQ(kelvane_eq_age_at("vxc0", 1000000, 0), 2560u);
  const int before = count_lines("Unlikely temperature from card: 101 C");
  EXPECT_EQ(kelvane_eq_age_at("vxc0", 1000, 101), 700928u);
  EXPECT_EQ(count_lines("Unlikely temperature from card: 101 C"), before + 1);
  const int cold = count_lines("Unlikely temperature from card: -5 C");
  EXPECT_EQ(kelvane_eq_age_at("vxc0", 1000000, -5), 2560u);
  EXPECT_EQ(count_lines("Unlikely temperature from card: -5 C"), cold + 1);
  EXPECT_EQ(kelvane_eq_age_at("vxc0", -50, 40), 0u) << "the clock went back";
  // Large ages saturate instead of wrapping.
  EXPECT_EQ(kelvane_eq_age_at("vxc0", int64_t(1) << 40, 100), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// Ranges, packed numbers and the models.

TEST(EqModel, RangeIsTheFirstBoundNotBelow) {
  const struct { uint32_t v, range; } cases[] = {
      {0, 0}, {50000, 0}, {50001, 1}, {100000, 1}, {999999, 10}, {1000000, 10}, {5000000, 10}};
  for (auto c : cases) EXPECT_EQ(kelvane_eq_range(kelvane_eq_read_bounds, 11, c.v), c.range) << c.v;
  EXPECT_EQ(kelvane_eq_range(kelvane_eq_age_bounds, 24, 86401), 1u);
  EXPECT_EQ(kelvane_eq_range(kelvane_eq_age_bounds, 24, 43200001), 23u);
}

// m x 10^(e - 2) from the two bytes, as the card's records pack it.
std::vector<uint8_t> packed(int m, int e) { return card::eq::pack({m, e}); }

TEST(EqModel, PackedNumbersDecode) {
  const struct { int m, e; double v; } cases[] = {
      {5, 2, 5.0},        {-3, 0, -0.03},     {1023, 5, 1023000.0}, {-1024, 2, -1024.0},
      {7, -16, 7e-18},    {250, 15, 250e13},  {0, 9, 0.0},          {-1, 3, -10.0},
  };
  for (auto c : cases) {
    auto b = packed(c.m, c.e);
    EXPECT_NEAR(as_float(kelvane_eq_unpack_number(b.data())), c.v, std::fabs(c.v) * 1e-6) << c.m << "e" << c.e;
  }
}

double model_double(int model, const double *p, double x, double y, double t) {
  switch (model) {
    case 1: return p[0] * x + p[1] - (p[2] * x + p[3]) * std::log(t) + p[4] * y * (std::log(x / p[6]) + p[5]);
    case 2: return p[0] * x + p[1] + (p[2] * std::exp(p[3] * x) + p[4]) * (std::exp((p[5] * x + p[6]) * t) - p[7]);
    default: return (p[0] * x + p[1]) * std::exp(p[2] * t) + p[3] * std::exp(p[4] * x) + p[5] + (x / p[6]) * y / p[7];
  }
}

TEST(EqModel, EachRetentionModelEvaluates) {
  const struct { int model; double p[8]; } cases[] = {
      {1, {0.001, -2, 0.0001, 0.5, 0.00001, 1, 1000, 0}},
      {2, {-0.0005, 1, 0.3, 0.0001, 0.2, 1e-12, 1e-10, 1}},
      {3, {-0.0001, -1, -0.0000001, 0.5, 0.0001, 2, 1000, 100000}},
  };
  const uint32_t xs[] = {5000, 12000, 25000}, ys[] = {50000, 1000000}, ts[] = {86400, 43200000};
  for (auto &c : cases) {
    kelvane_f32 p[8];
    for (int i = 0; i < 8; i++) p[i] = bits(float(c.p[i]));
    for (uint32_t x : xs)
      for (uint32_t y : ys)
        for (uint32_t t : ts) {
          kelvane_f32 v;
          ASSERT_EQ(kelvane_eq_retention_value(c.model, p, x, y, t, &v), 0);
          double pf[8];
          for (int i = 0; i < 8; i++) pf[i] = float(c.p[i]);
          const double want = model_double(c.model, pf, x, y, t);
          EXPECT_NEAR(as_float(v), want, std::fabs(want) * 1e-4 + 1e-3) << c.model << " " << x << " " << y << " " << t;
        }
  }
  kelvane_f32 p[8] = {}, v;
  EXPECT_EQ(kelvane_eq_retention_value(4, p, 1, 1, 1, &v), -1);
}

// A retention record: type, model, step, divisor, lowest erase count, numbers.
std::vector<uint8_t> retention(uint8_t type, uint8_t model, uint8_t w, uint8_t d, uint16_t lowest,
                               std::vector<std::pair<int, int>> numbers) {
  return card::eq::retention(type, model, w, d, lowest, numbers);
}

struct EqDecode : ::testing::Test {
  kelvane_eq_params params{};
};

TEST_F(EqDecode, RetentionTableRoundsUpToTheStepAndDividesByTheDivisor) {
  // Model 3 with p4 exp(p5 x) = 2, p6 = 13 and x y / (p7 p8) below 1e-20:
  // v = 15 wherever the erase count is above the record's lowest (6000).
  auto r = retention(23, 3, 4, 2, 6000,
                     {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 2}, {0, 0}, {13, 2}, {1023, 15}, {1023, 15}});
  kelvane_eq_decode_params("vxc0", 1, r.data(), uint32_t(r.size()), nullptr, 0, '\'', &params);
  ASSERT_EQ(params.ec_ranges, 31u);
  // 4 x ceil(15 / 4) / 2 = 8.
  EXPECT_EQ(params.offsets[10][3][5], 8);
  EXPECT_EQ(params.offsets[30][10][23], 8);
  EXPECT_EQ(params.offsets[3][0][0], 0) << "6000 is not above the lowest erase count";
  EXPECT_EQ(params.offsets[4][0][0], 8);
  EXPECT_FALSE(params.has_scan);
}

TEST_F(EqDecode, ProblemsLeaveTheModelAbsentWithTheirLines) {
  struct Case {
    std::vector<uint8_t> rec;
    const char *line;
  };
  const Case cases[] = {
      {retention(21, 7, 1, 1, 0, {{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}}),
       "Unknown equalization parameter 7"},
      {retention(22, 1, 1, 1, 0, {{1, 2}}), "Unable to decode equalization parameters."},
      // exp(p6 x t) overflows: not finite.
      {retention(23, 2, 1, 1, 0, {{0, 0}, {0, 0}, {0, 0}, {1, 2}, {0, 0}, {0, 0}, {1, 2}, {1, 2}, {0, 0}}),
       "Unable to decode equalization parameters."},
      {retention(21, 1, 1, 1, 0, {{1, 2}}), "Unable to decode equalization parameters."},  // short
  };
  for (const Case &c : cases) {
    const int before = count_lines(c.line);
    kelvane_eq_decode_params("vxc0", 1, c.rec.data(), uint32_t(c.rec.size()), nullptr, 0, '\'', &params);
    EXPECT_EQ(params.ec_ranges, 0u) << c.line;
    EXPECT_EQ(params.offsets[0][0][0], 0);
    EXPECT_EQ(count_lines(c.line), before + 1) << c.line;
  }
  auto good = retention(21, 1, 1, 1, 0, {{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}});
  int before = count_lines("Excess equalization information present for non-capable hardware.");
  kelvane_eq_decode_params("vxc0", 0, good.data(), uint32_t(good.size()), nullptr, 0, '\'', &params);
  EXPECT_EQ(params.ec_ranges, 0u);
  EXPECT_EQ(count_lines("Excess equalization information present for non-capable hardware."), before + 1);
  before = count_lines("No equalization information present for capable hardware.");
  const int ret = count_lines("No retention information present for capable hardware.");
  kelvane_eq_decode_params("vxc0", 1, nullptr, 0, nullptr, 0, '\'', &params);
  EXPECT_EQ(count_lines("No equalization information present for capable hardware."), before + 1);
  EXPECT_EQ(count_lines("No retention information present for capable hardware."), ret + 1);
}

// Endurance model 1 reduced to max(0, e4 + e11 ln t e6): with e4 = 0, e6 = 1
// and e11 = 1 the value is ln t (strength word 1, so ln y is 0).
std::vector<uint8_t> endurance_ln_t(uint16_t target) {
  return card::eq::endurance(1, 1, target,
                             {{1, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 0},
                              {1, 2}, {0, 0}});
}

TEST_F(EqDecode, RestTimeIsTheLongestWholeDayWithinTheTarget) {
  kelvane_f32 e[13] = {};
  e[0] = KELVANE_F32_ONE;
  e[6] = KELVANE_F32_ONE;
  e[11] = KELVANE_F32_ONE;
  const struct { float target; uint32_t days; } cases[] = {
      {15.0f, 37},    // ln t <= 15: t <= 3269017 s, 37.8 days
      {13.0f, 5},     // 442413 s
      {11.0f, 1},     // even one day is beyond: one day
      {100.0f, 3650}, // ten years at most
  };
  for (auto c : cases) {
    uint32_t brute = 1;
    for (uint32_t d = 1; d <= 3650; d++)
      if (std::log(double(d) * 86400) <= c.target) brute = d;
    EXPECT_EQ(brute, c.days) << c.target;
    EXPECT_EQ(kelvane_eq_rest_time(1, e, KELVANE_F32_ONE, KELVANE_F32_ONE, bits(c.target)), c.days) << c.target;
  }
  // Decoded over every erase-count range of the retention model.
  auto r = retention(21, 1, 1, 1, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  auto end = endurance_ln_t(15);
  kelvane_eq_decode_params("vxc0", 1, r.data(), uint32_t(r.size()), end.data(), uint32_t(end.size()), '\'', &params);
  ASSERT_EQ(params.ec_ranges, 21u);
  ASSERT_TRUE(params.has_scan);
  EXPECT_EQ(params.scan[0], 37u * 86400);
  EXPECT_EQ(params.scan[20], 37u * 86400);
  // Strength '1' takes 1300 as the target: ten years.
  kelvane_eq_decode_params("vxc0", 1, r.data(), uint32_t(r.size()), end.data(), uint32_t(end.size()), '1', &params);
  EXPECT_EQ(params.scan[5], 3650u * 86400);
  end[0] = 26;
  const int before = count_lines("Unknown endurance type 26.");
  kelvane_eq_decode_params("vxc0", 1, r.data(), uint32_t(r.size()), end.data(), uint32_t(end.size()), '\'', &params);
  EXPECT_FALSE(params.has_scan);
  EXPECT_EQ(params.ec_ranges, 21u) << "the retention model stays";
  EXPECT_EQ(count_lines("Unknown endurance type 26."), before + 1);
}

// ---------------------------------------------------------------------------
// Levels and retries over a channel of two banks, four pads, four levels.

struct EqChannel : ::testing::Test {
  static constexpr uint32_t kBlocks = 6, kBanks = 2, kPads = 4, kLevels = 4, kBank = kPads * kLevels;
  std::unique_ptr<vortel_nand_device> dev = std::make_unique<vortel_nand_device>();
  vortel_channel *ch = &dev->channel;
  std::vector<kelvane_eb_info> info = std::vector<kelvane_eb_info>(kBlocks);
  kelvane_request req{};

  void SetUp() override {
    ch->bus_name = "vxc0";
    ch->geometry.banks = kBanks;
    ch->geometry.num_erase_blocks = kBlocks;
    ch->geometry.total_pads = kPads;
    ch->eb_info = info.data();
    dev->nand.eq = {kLevels, -50, 50, 1, -24, 12, 2, -8, 0xFF, 160, {}};
    dev->nand.eq_available = 1;
    // The tables for the channel's settings; the model is set by the tests.
    ASSERT_EQ(kelvane_eq_setup(ch, &dev->nand.eq), 0);
    ASSERT_NE(kelvane_eq_of(ch), nullptr);
  }
  void TearDown() override {
    kelvane_eq_free(ch);
    EXPECT_EQ(ch->eq, nullptr);
  }
  // A model whose every prediction is `offset`.
  void predict(int8_t offset) {
    kelvane_eq_state *s = kelvane_eq_of(ch);
    if (s->params == nullptr) s->params = static_cast<kelvane_eq_params *>(kvlx_vmalloc(sizeof(kelvane_eq_params)));
    std::memset(s->params, 0, sizeof(*s->params));
    s->params->ec_ranges = 21;
    static const uint32_t bounds[21] = {5000,  6000,  7000,  8000,  9000,  10000, 11000, 12000, 13000, 14000, 15000,
                                        16000, 17000, 18000, 19000, 20000, 21000, 22000, 23000, 24000, 25000};
    s->params->ec_bounds = bounds;
    std::memset(s->params->offsets, offset, sizeof(s->params->offsets));
  }
  std::vector<int8_t> bank_levels(uint16_t eb, uint32_t bank, int corrections) {
    std::vector<int8_t> v(kBank);
    kelvane_eq_bank_levels(ch, eb, bank, corrections, v.data());
    return v;
  }
  std::vector<int8_t> read_levels(uint16_t eb, uint32_t bank, uint32_t *programmed) {
    std::vector<int8_t> v(kBank);
    *programmed = kelvane_eq_levels_for_read(ch, &req, eb, bank, v.data());
    return v;
  }
  static std::vector<int8_t> all(int8_t v) { return std::vector<int8_t>(kBank, v); }
};

TEST_F(EqChannel, WithoutAModelPredictionsAreZeroAndTheScanIntervalIsTheDefault) {
  EXPECT_EQ(bank_levels(2, 1, 1), all(0));
  EXPECT_EQ(kelvane_eq_scan_interval(ch, 2), 8640000u);
  EXPECT_EQ(ch->eq_enabled, 1u);
  EXPECT_EQ(ch->eq_queue_cost, kLevels);
}

TEST_F(EqChannel, RetriesAlternateRoundTheMiddleAndStopAfterH) {
  // Range -24..12 in steps of 2: h = 19 offsets, the middle -6.
  req.rr_eb = 3;
  req.rr_page = 5;  // bank 1
  ASSERT_EQ(kelvane_eq_prepare_request(ch, &req), 1);
  EXPECT_TRUE(req.flags & KELVANE_RF_EQUALIZED);
  EXPECT_EQ(req.eq_bank_mask, 1u << 1);
  EXPECT_EQ(std::vector<int8_t>(req.eq_levels, req.eq_levels + kBank), all(0)) << "retry 0: the current levels";
  const int8_t want[] = {-6, -8, -4, -10, -2, -12, 0, -14, 2, -16, 4, -18, 6, -20, 8, -22, 10, -24, 12};
  for (int8_t w : want) {
    ASSERT_EQ(kelvane_eq_setup_request(ch, &req), 1);
    EXPECT_EQ(std::vector<int8_t>(req.eq_levels, req.eq_levels + kBank), all(w)) << int(w);
  }
  EXPECT_EQ(kelvane_eq_setup_request(ch, &req), 0) << "past h retries";
  EXPECT_FALSE(req.flags & KELVANE_RF_EQUALIZED);
  EXPECT_EQ(req.eq_bank_mask, 0u);
}

TEST_F(EqChannel, TheLevelsThatWorkedAreLearnedAndReadNextTime) {
  predict(3);
  req.rr_eb = 4;
  req.rr_page = 2;  // bank 0
  ASSERT_EQ(kelvane_eq_prepare_request(ch, &req), 1);
  EXPECT_EQ(std::vector<int8_t>(req.eq_predicted, req.eq_predicted + kBank), all(3));
  ASSERT_EQ(kelvane_eq_setup_request(ch, &req), 1);  // -6
  // The retry's own levels go to the bank while the request is equalised.
  uint32_t programmed = 0;
  EXPECT_EQ(read_levels(4, 0, &programmed), all(-6));
  EXPECT_EQ(programmed, kBank);
  kelvane_eq_complete_request(ch, &req);
  EXPECT_FALSE(req.flags & KELVANE_RF_EQUALIZED);
  // Correction -9 on bank 0 only: the next plain read takes -6 at once; the
  // bank already holds those levels, so nothing is programmed.
  req = kelvane_request{};
  EXPECT_EQ(read_levels(4, 0, &programmed), all(-6));
  EXPECT_EQ(programmed, 0u);
  EXPECT_EQ(bank_levels(4, 1, 1), all(3));
  EXPECT_EQ(bank_levels(4, 0, 0), all(3)) << "the prediction itself is unchanged";
  EXPECT_EQ(read_levels(4, 1, &programmed), all(3));
  EXPECT_EQ(programmed, kBank);
  // A reset forgets the correction; a full reset starts from the default -8.
  kelvane_eq_eb_reset(ch, 4);
  EXPECT_EQ(bank_levels(4, 0, 1), all(3));
  kelvane_eq_eb_reset_full(ch, 4);
  EXPECT_EQ(bank_levels(4, 0, 1), all(-5));
  EXPECT_EQ(bank_levels(4, 1, 1), all(-5));
  EXPECT_EQ(bank_levels(3, 0, 1), all(3)) << "other blocks keep theirs";
}

TEST_F(EqChannel, OffsetsAreClampedAfterTheCorrection) {
  const struct { int8_t predicted, worked; int8_t after; } cases[] = {
      {45, 50, 50}, {-45, -50, -50}, {20, 12, 12},
  };
  for (auto c : cases) {
    predict(c.predicted);
    std::vector<int8_t> worked(kBanks * kBank, c.worked), predicted(kBanks * kBank, c.predicted);
    kelvane_eq_merge_levels(ch, 1, worked.data(), predicted.data());
    EXPECT_EQ(bank_levels(1, 0, 1), all(c.after)) << int(c.predicted);
    // The prediction moves by 10 more: clamped at the edge.
    predict(int8_t(c.predicted + (c.predicted > 0 ? 10 : -10)));
    const int8_t moved = c.predicted > 0 ? 50 : -50;
    EXPECT_EQ(bank_levels(1, 0, 1), all(int8_t(std::clamp(c.after + (c.predicted > 0 ? 10 : -10), -50, 50))))
        << int(moved);
  }
}

TEST_F(EqChannel, ScanStepsOnePadAndTellsWhetherItMoved) {
  std::vector<int8_t> buf(kBanks * kBank, 0);
  buf[kBank + 2 * kLevels + 1] = 50;
  EXPECT_EQ(kelvane_eq_scan_check(ch, buf.data(), 1, 2, 1), 1);
  for (uint32_t i = 0; i < buf.size(); i++) {
    const bool pad = i >= kBank + 2 * kLevels && i < kBank + 3 * kLevels;
    EXPECT_EQ(buf[i], pad ? (i == kBank + 2 * kLevels + 1 ? 50 : 1) : 0) << i;
  }
  std::vector<int8_t> edge(kBanks * kBank, -50);
  EXPECT_EQ(kelvane_eq_scan_check(ch, edge.data(), 0, 0, -1), 0) << "already at the lowest offset";
}

TEST_F(EqChannel, BankCacheOfTheMirrorBankIsDroppedWhenItsLevelsDiffer) {
  ch->nand.banks_per_position = 1;  // bank 0 and bank 1 mirror each other
  uint32_t programmed;
  read_levels(0, 1, &programmed);
  EXPECT_EQ(programmed, kBank);
  read_levels(0, 1, &programmed);
  EXPECT_EQ(programmed, 0u);
  predict(7);
  read_levels(0, 0, &programmed);  // bank 0 now holds 7: bank 1's cache no longer holds
  EXPECT_EQ(programmed, kBank);
  predict(0);
  read_levels(0, 1, &programmed);
  EXPECT_EQ(programmed, kBank);
}

}  // namespace
