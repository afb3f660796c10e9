// The parameter dictionary on its own: growth and its limit, replacement,
// gets and deletes, prefix walks, export and import.
#include <errno.h>

#include <cstring>
#include <vector>

#include "ftl/vlx_dict.h"
#include "log_fixture.h"

namespace {

class DictTest : public LogTest {
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(vlx_dict_create(&d_, 0, 512), 0);
    }
    void TearDown() override
    {
        vlx_dict_destroy(&d_);
        LogTest::TearDown();
    }
    int put(uint64_t key, uint32_t tag)
    {
        return vlx_dict_set_value(d_, key, 0, &tag, sizeof(tag), sizeof(tag));
    }
    std::vector<uint64_t> keys()
    {
        std::vector<uint64_t> out;
        for (uint32_t i = 0; i < d_->count; i++)
            out.push_back(d_->entries[i].key);
        return out;
    }
    std::vector<uint64_t> walk(uint64_t start)
    {
        std::vector<uint64_t> out;
        vlx_dict_walk w{};
        vlx_dict_entry *e = nullptr;
        for (int rc = vlx_dict_seek(d_, &w, start, &e); rc == 0; rc = vlx_dict_next(d_, &w, &e))
            out.push_back(e->key);
        return out;
    }
    uint32_t tag_of(uint64_t key)
    {
        uint32_t tag = 0;
        EXPECT_EQ(vlx_dict_get(d_, key, nullptr, &tag, sizeof(tag), nullptr), 0);
        return tag;
    }
    vlx_dict *d_ = nullptr;
};

TEST_F(DictTest, TheArrayGrowsToFourThousandNinetySixEntriesAndRefusesTheNext)
{
    // Inserted from both ends, so growth copies around the insertion point.
    for (uint32_t i = 0; i < VLX_DICT_MAX_ENTRIES; i++) {
        const uint64_t key = i % 2 == 0 ? 1000000 + i : 1000000 - i;
        ASSERT_EQ(put(key, i), 0) << "entry " << i;
    }
    EXPECT_EQ(d_->count, 4096u);
    EXPECT_EQ(d_->alloc_bytes, VLX_DICT_MAX_BYTES);
    EXPECT_EQ(put(5, 0xDEAD), -ENOMEM);
    EXPECT_EQ(d_->count, 4096u);
    EXPECT_EQ(vlx_dict_get(d_, 5, nullptr, nullptr, 0, nullptr), -ENOENT);
    const std::vector<uint64_t> k = keys();
    for (size_t i = 1; i < k.size(); i++)
        ASSERT_LT(k[i - 1], k[i]) << "sorted and unique at " << i;
    for (uint32_t i = 0; i < VLX_DICT_MAX_ENTRIES; i += 511)
        EXPECT_EQ(tag_of(i % 2 == 0 ? 1000000 + i : 1000000 - i), i);
}

TEST_F(DictTest, SetGetAndDeleteKeepTheTableAsTheySay)
{
    ASSERT_EQ(put(30, 1), 0);
    ASSERT_EQ(put(10, 2), 0);
    ASSERT_EQ(put(20, 3), 0);
    ASSERT_EQ(put(20, 4), 0);
    EXPECT_EQ(d_->count, 3u) << "replacing a key keeps the count";
    EXPECT_EQ(tag_of(20), 4u);

    // A get copies at most the 18 inline bytes whatever the caller offers.
    uint8_t v[18];
    for (int i = 0; i < 18; i++)
        v[i] = (uint8_t)(i + 1);
    ASSERT_EQ(vlx_dict_set_value(d_, 40, 1, v, sizeof(v), 1234), 0);
    uint8_t out[40];
    std::memset(out, 0xEE, sizeof(out));
    uint8_t type = 0;
    uint32_t size = 0;
    ASSERT_EQ(vlx_dict_get(d_, 40, &type, out, sizeof(out), &size), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(size, 1234u);
    EXPECT_EQ(std::memcmp(out, v, 18), 0);
    for (int i = 18; i < 40; i++)
        ASSERT_EQ(out[i], 0xEE) << "byte " << i << " untouched";

    const std::vector<uint64_t> before = keys();
    EXPECT_EQ(vlx_dict_delete(d_, 25, &type, out, sizeof(out), &size), 0) << "an absent key";
    EXPECT_EQ(keys(), before);
    EXPECT_EQ(vlx_dict_delete(d_, 20, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(keys(), (std::vector<uint64_t>{10, 30, 40}));
    vlx_dict_entry zero{};
    EXPECT_EQ(std::memcmp(&d_->entries[3], &zero, sizeof(zero)), 0) << "the freed last slot is zeroed";

    EXPECT_EQ(vlx_dict_set_value(d_, 50, 0, v, 0, 4), -EINVAL);
    EXPECT_EQ(vlx_dict_set_value(d_, 50, 0, v, 4, 0), -EINVAL);
    EXPECT_EQ(vlx_dict_set(d_, 50, nullptr), -EINVAL);
    vlx_dict *none = nullptr;
    EXPECT_EQ(vlx_dict_create(&none, 0, 0), -EINVAL);
    EXPECT_EQ(none, nullptr);
}

TEST_F(DictTest, APrefixWalkCoversTheKeysOfItsStartFields)
{
    const std::vector<uint64_t> all = {0x0001000100000005ull, 0x0001000200000000ull, 0x0001000200000007ull,
                                       0x00010002FFFF0000ull, 0x0001000300000000ull, 0x0002000000000001ull,
                                       ~0ull};
    for (uint64_t k : all)
        ASSERT_EQ(put(k, 0), 0);
    EXPECT_EQ(walk(0x0001000200000000ull),
              (std::vector<uint64_t>{0x0001000200000000ull, 0x0001000200000007ull, 0x00010002FFFF0000ull}));
    EXPECT_EQ(walk(0), all);
    EXPECT_EQ(walk(0x0001000000000000ull),
              (std::vector<uint64_t>(all.begin(), all.begin() + 5)));
    EXPECT_EQ(walk(0xFFFF000000000000ull), (std::vector<uint64_t>{~0ull})) << "a top-field walk runs to the end";
    EXPECT_TRUE(walk(0x0003000000000000ull).empty());
}

TEST_F(DictTest, ExportAndImportRoundTripAndRefuseBadInput)
{
    for (uint64_t k = 1; k <= 5; k++)
        ASSERT_EQ(put(k * 100, (uint32_t)k), 0);
    uint32_t needed = 0;
    std::vector<uint8_t> small(4 * 32);
    EXPECT_EQ(vlx_dict_export(d_, small.data(), (uint32_t)small.size(), &needed), -ENOSPC);
    EXPECT_EQ(needed, 5u * 32);

    // An image: a header entry, the entries, a zero entry of padding.
    std::vector<uint8_t> img(7 * 32, 0);
    const uint32_t h[2] = {0x100000, 0x10000};
    std::memcpy(img.data(), h, 8);
    ASSERT_EQ(vlx_dict_export(d_, img.data() + 32, 6 * 32, &needed), 0);
    const std::vector<uint64_t> before = keys();

    std::vector<uint8_t> bad = img;
    const uint32_t wrong = 0x100001;
    std::memcpy(bad.data(), &wrong, 4);
    EXPECT_EQ(vlx_dict_import(d_, bad.data(), (uint32_t)bad.size(), 1), -ENOEXEC);
    EXPECT_EQ(keys(), before) << "a refused import leaves the dictionary as it was";

    ASSERT_EQ(put(999, 9), 0);
    ASSERT_EQ(vlx_dict_import(d_, img.data(), (uint32_t)img.size(), 1), 0);
    EXPECT_EQ(keys(), before) << "the import replaces what was there";
    EXPECT_EQ(tag_of(300), 3u);
    // Without the header check every non-zero entry is taken.
    ASSERT_EQ(vlx_dict_import(d_, img.data() + 32, 6 * 32, 0), 0);
    EXPECT_EQ(keys(), before);

    vlx_dict_info_rec info{};
    ASSERT_EQ(vlx_dict_info(d_, &info), 0);
    EXPECT_EQ(info.version, 0x10000u);
    EXPECT_EQ(info.count, 5u);
    EXPECT_EQ(info.entry_bytes, 160u);
    EXPECT_EQ(info.max_small, 24u);
    EXPECT_EQ(info.rounded_bytes, 512u);
    vlx_dict_clear(d_);
    EXPECT_EQ(d_->count, 0u);
    EXPECT_EQ(d_->entries, nullptr);
}

} // namespace
