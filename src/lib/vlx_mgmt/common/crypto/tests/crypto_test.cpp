#include "vlx_crypto.h"
#include "vlx_shared_keys.h"
#include "vlx_testing/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <array>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using vlx::shared_byte_array;
using vlx::vlx_crypto;
constexpr vlx_crypto::key_type_t PUBLIC_KEY = vlx::vlx_crypto::PUBLIC_KEY;
constexpr vlx_crypto::key_type_t PRIVATE_KEY = vlx::vlx_crypto::PRIVATE_KEY;

// Callers name the key half through the class, and its values are fixed.
static_assert(std::is_same_v<std::underlying_type_t<vlx::vlx_crypto::key_type_t>, int>);
static_assert(vlx::vlx_crypto::PUBLIC_KEY == 0);
static_assert(vlx::vlx_crypto::PRIVATE_KEY == 1);
// No data, and the destructor is the one virtual operation: a derived toolbox is
// destroyed whole through a pointer to this type.
static_assert(std::has_virtual_destructor_v<vlx_crypto>);
static_assert(std::is_polymorphic_v<vlx_crypto>);
static_assert(sizeof(vlx_crypto) == sizeof(void*));

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return v;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> v;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        v.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return v;
}

std::string to_hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

RSA* generate_rsa(int bits) {
    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (pkey == nullptr) {
        return nullptr;
    }
    RSA* rsa = EVP_PKEY_get1_RSA(pkey);
    EVP_PKEY_free(pkey);
    return rsa;
}

// The DER form that `encode` (one of the library's i2d calls) gives the key.
std::vector<std::uint8_t> der_of(RSA* key, int (*encode)(const RSA*, unsigned char**)) {
    unsigned char* buf = nullptr;
    int n = encode(key, &buf);
    std::vector<std::uint8_t> v(buf, buf + n);
    OPENSSL_free(buf);
    return v;
}

std::vector<std::uint8_t> der_public(RSA* key) { return der_of(key, i2d_RSAPublicKey); }

std::vector<std::uint8_t> der_private(RSA* key) { return der_of(key, i2d_RSAPrivateKey); }

// Two 2048-bit key pairs made once for the whole program: the second one stands
// in for "the wrong key". The public halves are separate key objects read back
// from DER, as the payload code gets them.
class CryptoRsaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        vlx_crypto::init();
        pair_ = generate_rsa(2048);
        other_ = generate_rsa(2048);
        ASSERT_NE(pair_, nullptr);
        ASSERT_NE(other_, nullptr);
        auto der = der_public(pair_);
        public_ = vlx_crypto::read_rsa_public_key_from_memory(der.data(),
                                                              static_cast<std::int32_t>(der.size()));
        ASSERT_NE(public_, nullptr);
    }
    static void TearDownTestSuite() {
        vlx_crypto::free_rsa_key(pair_);
        vlx_crypto::free_rsa_key(other_);
        vlx_crypto::free_rsa_key(public_);
        vlx_crypto::shutdown();
    }
    static RSA* pair_;
    static RSA* other_;
    static RSA* public_;
};

RSA* CryptoRsaTest::pair_ = nullptr;
RSA* CryptoRsaTest::other_ = nullptr;
RSA* CryptoRsaTest::public_ = nullptr;

TEST_F(CryptoRsaTest, BlocksAreModulusMinusTwelveBytesAndRoundTrip) {
    struct direction {
        vlx_crypto::key_type_t encrypt_type;
        RSA* encrypt_key;
        vlx_crypto::key_type_t decrypt_type;
        RSA* decrypt_key;
    };
    const direction directions[] = {{PUBLIC_KEY, public_, PRIVATE_KEY, pair_},
                                    {PRIVATE_KEY, pair_, PUBLIC_KEY, public_}};
    struct size_case {
        std::uint32_t in;
        std::uint32_t blocks;
    };
    const size_case sizes[] = {{1, 1}, {244, 1}, {245, 2}, {488, 2}, {489, 3}};
    for (const auto& d : directions) {
        for (const auto& s : sizes) {
            SCOPED_TRACE("bytes " + std::to_string(s.in));
            auto data = pattern(s.in);
            shared_byte_array enc;
            std::uint32_t enc_len = 0;
            EXPECT_EQ(vlx_crypto::encrypt_rsa(data.data(), s.in, enc, enc_len, d.encrypt_type,
                                              d.encrypt_key),
                      static_cast<int>(256 * s.blocks));
            ASSERT_EQ(enc_len, 256 * s.blocks);

            shared_byte_array dec;
            std::uint32_t dec_len = 0;
            EXPECT_EQ(vlx_crypto::decrypt_rsa(enc.get(), enc_len, dec, dec_len, d.decrypt_type,
                                              d.decrypt_key),
                      static_cast<int>(s.in));
            EXPECT_EQ(dec_len, 244 * s.blocks);
            ASSERT_TRUE(dec);
            EXPECT_EQ(std::memcmp(dec.get(), data.data(), s.in), 0);
        }
    }
}

TEST_F(CryptoRsaTest, EmptyInputAndNullKey) {
    shared_byte_array out;
    std::uint32_t out_len = 77;
    EXPECT_EQ(vlx_crypto::encrypt_rsa(nullptr, 0, out, out_len, PUBLIC_KEY, public_), 0);
    EXPECT_EQ(out_len, 0u);

    // A null key touches nothing.
    auto sentinel = std::make_shared<std::uint8_t[]>(4);
    sentinel[0] = 9;
    shared_byte_array kept = sentinel;
    std::uint32_t kept_len = 4;
    auto data = pattern(10);
    EXPECT_EQ(vlx_crypto::encrypt_rsa(data.data(), 10, kept, kept_len, PUBLIC_KEY, nullptr), 0);
    EXPECT_EQ(vlx_crypto::decrypt_rsa(data.data(), 10, kept, kept_len, PRIVATE_KEY, nullptr), 0);
    EXPECT_EQ(kept.get(), sentinel.get());
    EXPECT_EQ(kept_len, 4u);
}

TEST_F(CryptoRsaTest, DamagedInputFailsWithoutPartialPlaintext) {
    auto data = pattern(245);
    shared_byte_array enc;
    std::uint32_t enc_len = 0;
    ASSERT_EQ(vlx_crypto::encrypt_rsa(data.data(), 245, enc, enc_len, PUBLIC_KEY, public_), 512);
    std::vector<std::uint8_t> cipher(enc.get(), enc.get() + enc_len);

    struct damage {
        const char* what;
        std::vector<std::uint8_t> input;
        RSA* key;
    };
    std::vector<std::uint8_t> short_tail(cipher.begin(), cipher.end() - 1);
    std::vector<std::uint8_t> flipped_second = cipher;
    flipped_second[300] ^= 0x40;
    const damage cases[] = {
        {"short last block", short_tail, pair_},
        {"flipped byte in second block", flipped_second, pair_},
        {"wrong key", cipher, other_},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        shared_byte_array dec = std::make_shared<std::uint8_t[]>(8);
        std::uint32_t dec_len = 8;
        EXPECT_EQ(vlx_crypto::decrypt_rsa(c.input.data(), static_cast<std::uint32_t>(c.input.size()),
                                          dec, dec_len, PRIVATE_KEY, c.key),
                  -1);
        EXPECT_FALSE(dec);
        EXPECT_EQ(dec_len, 0u);
    }
}

TEST_F(CryptoRsaTest, OverlongBlockFromAnotherEncoderIsRejectedNotOverrun) {
    // PKCS#1 v1.5 allows 245 plaintext bytes in a 256-byte block, one more than a
    // slot of the block-wise scheme holds.
    auto data = pattern(245);
    std::vector<std::uint8_t> block(256);
    ASSERT_EQ(RSA_public_encrypt(245, data.data(), block.data(), public_, RSA_PKCS1_PADDING), 256);
    shared_byte_array dec;
    std::uint32_t dec_len = 0;
    EXPECT_EQ(vlx_crypto::decrypt_rsa(block.data(), 256, dec, dec_len, PRIVATE_KEY, pair_), -1);
    EXPECT_FALSE(dec);
}

TEST_F(CryptoRsaTest, HybridSealsKeyThenIvAndDecryptTakesIvFirst) {
    auto data = pattern(1000);
    std::string sealed_key;
    std::string sealed_iv;
    shared_byte_array cipher;
    std::uint32_t cipher_len = 0;
    ASSERT_TRUE(vlx_crypto::encrypt_rsa_and_random_symmetric(
        data.data(), 1000, &sealed_key, &sealed_iv, cipher, cipher_len, PUBLIC_KEY, public_));
    ASSERT_EQ(cipher_len, 1008u);
    ASSERT_EQ(sealed_key.size(), 256u);
    ASSERT_EQ(sealed_iv.size(), 256u);

    auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };

    // Unseal by hand: the key text holds 32 bytes, the IV text 16, and together
    // they decrypt the payload as plain AES-256-CBC.
    shared_byte_array key;
    std::uint32_t key_len = 0;
    shared_byte_array iv;
    std::uint32_t iv_len = 0;
    ASSERT_EQ(vlx_crypto::decrypt_rsa(bytes(sealed_key), 256, key, key_len, PRIVATE_KEY, pair_), 32);
    ASSERT_EQ(vlx_crypto::decrypt_rsa(bytes(sealed_iv), 256, iv, iv_len, PRIVATE_KEY, pair_), 16);
    shared_byte_array plain;
    std::uint32_t plain_len = 0;
    ASSERT_TRUE(vlx_crypto::decrypt_symmetric(cipher.get(), cipher_len, plain, plain_len, key.get(),
                                              iv.get()));
    ASSERT_EQ(plain_len, 1000u);
    EXPECT_EQ(std::memcmp(plain.get(), data.data(), 1000), 0);

    // The combined call, IV first.
    ASSERT_TRUE(vlx_crypto::decrypt_rsa_and_random_symmetric(
        cipher.get(), cipher_len, bytes(sealed_iv), 256, bytes(sealed_key), 256, plain, plain_len,
        PRIVATE_KEY, pair_));
    ASSERT_EQ(plain_len, 1000u);
    EXPECT_EQ(std::memcmp(plain.get(), data.data(), 1000), 0);

    // Key first is the wrong order: reported as a failure, nothing handed back.
    EXPECT_FALSE(vlx_crypto::decrypt_rsa_and_random_symmetric(
        cipher.get(), cipher_len, bytes(sealed_key), 256, bytes(sealed_iv), 256, plain, plain_len,
        PRIVATE_KEY, pair_));
    EXPECT_FALSE(plain);
    EXPECT_EQ(plain_len, 0u);

    // The wrong private key, and a damaged sealed key, fail the same way.
    EXPECT_FALSE(vlx_crypto::decrypt_rsa_and_random_symmetric(
        cipher.get(), cipher_len, bytes(sealed_iv), 256, bytes(sealed_key), 256, plain, plain_len,
        PRIVATE_KEY, other_));
    std::string damaged = sealed_key;
    damaged[17] = static_cast<char>(damaged[17] ^ 1);
    EXPECT_FALSE(vlx_crypto::decrypt_rsa_and_random_symmetric(
        cipher.get(), cipher_len, bytes(sealed_iv), 256, bytes(damaged), 256, plain, plain_len,
        PRIVATE_KEY, pair_));
    EXPECT_FALSE(plain);
}

TEST_F(CryptoRsaTest, HybridMayEncryptAndDecryptInPlace) {
    auto data = pattern(300);
    shared_byte_array buffer = std::make_shared<std::uint8_t[]>(300);
    std::memcpy(buffer.get(), data.data(), 300);
    std::uint32_t len = 300;
    std::string sealed_key;
    std::string sealed_iv;
    ASSERT_TRUE(vlx_crypto::encrypt_rsa_and_random_symmetric(
        buffer.get(), len, &sealed_key, &sealed_iv, buffer, len, PUBLIC_KEY, public_));
    ASSERT_EQ(len, 304u);
    ASSERT_TRUE(vlx_crypto::decrypt_rsa_and_random_symmetric(
        buffer.get(), len, reinterpret_cast<const std::uint8_t*>(sealed_iv.data()),
        static_cast<std::uint32_t>(sealed_iv.size()),
        reinterpret_cast<const std::uint8_t*>(sealed_key.data()),
        static_cast<std::uint32_t>(sealed_key.size()), buffer, len, PRIVATE_KEY, pair_));
    ASSERT_EQ(len, 300u);
    EXPECT_EQ(std::memcmp(buffer.get(), data.data(), 300), 0);
}

TEST_F(CryptoRsaTest, HybridReportsAFailedStepAndHandsNothingBack) {
    auto data = pattern(64);

    // Each failing call must clear the texts and hand back no payload, whatever
    // the caller's variables held before.
    auto expect_nothing_handed_back = [&](std::uint32_t length, RSA* key,
                                          shared_byte_array out, std::uint32_t out_len) {
        std::string sealed_key = "stale key";
        std::string sealed_iv = "stale iv";
        EXPECT_FALSE(vlx_crypto::encrypt_rsa_and_random_symmetric(
            data.data(), length, &sealed_key, &sealed_iv, out, out_len, PUBLIC_KEY, key));
        EXPECT_TRUE(sealed_key.empty());
        EXPECT_TRUE(sealed_iv.empty());
        EXPECT_FALSE(out);
        EXPECT_EQ(out_len, 0u);
    };
    // The symmetric step refuses a length the cipher cannot take (it fails before
    // reading any data): no sealed key and IV may come back over no payload.
    expect_nothing_handed_back(0x80000000u, public_, std::make_shared<std::uint8_t[]>(4), 4);
    // Without a key nothing can be sealed: no payload either, since nobody could
    // open it.
    expect_nothing_handed_back(64, nullptr, shared_byte_array{}, 9);

    // Success replaces whatever the texts held.
    std::string sealed_key = "stale key";
    std::string sealed_iv = "stale iv";
    shared_byte_array out;
    std::uint32_t out_len = 0;
    ASSERT_TRUE(vlx_crypto::encrypt_rsa_and_random_symmetric(
        data.data(), 64, &sealed_key, &sealed_iv, out, out_len, PUBLIC_KEY, public_));
    EXPECT_EQ(sealed_key.size(), 256u);
    EXPECT_EQ(sealed_iv.size(), 256u);
    EXPECT_EQ(out_len, 80u);
}

TEST_F(CryptoRsaTest, KeyReadersFromMemoryAndDisk) {
    auto pub_der = der_public(pair_);
    auto priv_der = der_private(pair_);
    RSA* priv = vlx_crypto::read_rsa_private_key_from_memory(
        priv_der.data(), static_cast<std::int32_t>(priv_der.size()));
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(RSA_size(priv), 256);

    // Garbage, truncation and the wrong structure do not parse.
    auto junk = pattern(64);
    EXPECT_EQ(vlx_crypto::read_rsa_public_key_from_memory(junk.data(), 64), nullptr);
    EXPECT_EQ(vlx_crypto::read_rsa_private_key_from_memory(
                  priv_der.data(), static_cast<std::int32_t>(priv_der.size() / 2)),
              nullptr);
    EXPECT_EQ(vlx_crypto::read_rsa_private_key_from_memory(
                  pub_der.data(), static_cast<std::int32_t>(pub_der.size())),
              nullptr);
    vlx_crypto::free_rsa_key(nullptr);

    namespace fs = std::filesystem;
    const vlx_testing::temp_dir tmp("vlx_crypto_test_");
    const fs::path dir = tmp.path();
    const std::string pub_path = (dir / "pub.pem").string();
    const std::string plain_path = (dir / "plain.pem").string();
    const std::string locked_path = (dir / "locked.pem").string();
    {
        FILE* f = std::fopen(pub_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_RSA_PUBKEY(f, pair_);
        std::fclose(f);
        f = std::fopen(plain_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        PEM_write_RSAPrivateKey(f, pair_, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
        f = std::fopen(locked_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        char phrase[] = "open sesame";
        PEM_write_RSAPrivateKey(f, pair_, EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(phrase),
                                static_cast<int>(std::strlen(phrase)), nullptr, nullptr);
        std::fclose(f);
    }

    // A key read from disk works with its counterpart.
    RSA* pub = vlx_crypto::read_rsa_public_key_from_disk(pub_path);
    ASSERT_NE(pub, nullptr);
    auto data = pattern(40);
    shared_byte_array enc;
    std::uint32_t enc_len = 0;
    ASSERT_EQ(vlx_crypto::encrypt_rsa(data.data(), 40, enc, enc_len, PUBLIC_KEY, pub), 256);
    shared_byte_array dec;
    std::uint32_t dec_len = 0;
    EXPECT_EQ(vlx_crypto::decrypt_rsa(enc.get(), enc_len, dec, dec_len, PRIVATE_KEY, priv), 40);

    RSA* plain = vlx_crypto::read_rsa_private_key_from_disk(plain_path, nullptr, true);
    EXPECT_NE(plain, nullptr);
    RSA* unlocked = vlx_crypto::read_rsa_private_key_from_disk(locked_path, "open sesame", false);
    EXPECT_NE(unlocked, nullptr);
    // Without a pass phrase an encrypted key fails to load, prompt flag or not.
    EXPECT_EQ(vlx_crypto::read_rsa_private_key_from_disk(locked_path, nullptr, true), nullptr);
    EXPECT_EQ(vlx_crypto::read_rsa_private_key_from_disk(locked_path, nullptr, false), nullptr);
    EXPECT_EQ(vlx_crypto::read_rsa_private_key_from_disk(locked_path, "wrong", false), nullptr);
    EXPECT_EQ(vlx_crypto::read_rsa_public_key_from_disk((dir / "absent.pem").string()), nullptr);
    EXPECT_EQ(vlx_crypto::read_rsa_private_key_from_disk((dir / "absent.pem").string(), nullptr,
                                                         true),
              nullptr);
    // A private key file is no public key.
    EXPECT_EQ(vlx_crypto::read_rsa_public_key_from_disk(plain_path), nullptr);

    vlx_crypto::free_rsa_key(pub);
    vlx_crypto::free_rsa_key(priv);
    vlx_crypto::free_rsa_key(plain);
    vlx_crypto::free_rsa_key(unlocked);
}

// The published AES-256-CBC example (first block), then the PKCS#7 padding block.
TEST(CryptoSymmetricTest, KnownVectorSizesAndTerminator) {
    const auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = from_hex("6bc1bee22e409f96e93d7e117393172a");
    shared_byte_array enc;
    std::uint32_t enc_len = 0;
    ASSERT_TRUE(vlx_crypto::encrypt_symmetric(plain.data(), 16, enc, enc_len, key.data(), iv.data()));
    ASSERT_EQ(enc_len, 32u);
    EXPECT_EQ(to_hex(enc.get(), 16), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");

    shared_byte_array dec;
    std::uint32_t dec_len = 0;
    ASSERT_TRUE(vlx_crypto::decrypt_symmetric(enc.get(), 32, dec, dec_len, key.data(), iv.data()));
    ASSERT_EQ(dec_len, 16u);
    EXPECT_EQ(to_hex(dec.get(), 16), "6bc1bee22e409f96e93d7e117393172a");
    EXPECT_EQ(dec[16], 0);

    struct size_case {
        std::uint32_t in;
        std::uint32_t out;
    };
    for (auto [in, out] : {size_case{0, 16}, size_case{1, 16}, size_case{15, 16},
                           size_case{17, 32}, size_case{48, 64}}) {
        auto data = pattern(in);
        ASSERT_TRUE(vlx_crypto::encrypt_symmetric(data.data(), in, enc, enc_len, key.data(),
                                                  iv.data()));
        EXPECT_EQ(enc_len, out) << in;
        ASSERT_TRUE(vlx_crypto::decrypt_symmetric(enc.get(), enc_len, dec, dec_len, key.data(),
                                                  iv.data()));
        EXPECT_EQ(dec_len, in);
        EXPECT_TRUE(in == 0 || std::memcmp(dec.get(), data.data(), in) == 0) << in;
    }
}

TEST(CryptoSymmetricTest, WrongKeyOrDamageIsReportedAndNothingHandedBack) {
    const auto key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    auto wrong = key;
    wrong[0] ^= 1;
    const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto data = pattern(40);
    shared_byte_array enc;
    std::uint32_t enc_len = 0;
    ASSERT_TRUE(vlx_crypto::encrypt_symmetric(data.data(), 40, enc, enc_len, key.data(), iv.data()));
    ASSERT_EQ(enc_len, 48u);
    std::vector<std::uint8_t> cipher(enc.get(), enc.get() + enc_len);
    std::vector<std::uint8_t> damaged = cipher;
    damaged[47] ^= 0x5a;
    std::vector<std::uint8_t> truncated(cipher.begin(), cipher.end() - 3);

    struct bad {
        const char* what;
        const std::vector<std::uint8_t>* input;
        const std::uint8_t* key;
    };
    for (const auto& b : {bad{"wrong key", &cipher, wrong.data()},
                          bad{"damaged last block", &damaged, key.data()},
                          bad{"not whole blocks", &truncated, key.data()}}) {
        SCOPED_TRACE(b.what);
        shared_byte_array dec = std::make_shared<std::uint8_t[]>(4);
        std::uint32_t dec_len = 4;
        EXPECT_FALSE(vlx_crypto::decrypt_symmetric(b.input->data(),
                                                   static_cast<std::uint32_t>(b.input->size()), dec,
                                                   dec_len, b.key, iv.data()));
        EXPECT_FALSE(dec);
        EXPECT_EQ(dec_len, 0u);
    }
}

TEST(CryptoSymmetricTest, InPlace) {
    const auto key = pattern(32, 3);
    const auto iv = pattern(16, 5);
    const auto data = pattern(100);
    shared_byte_array buf = std::make_shared<std::uint8_t[]>(100);
    std::memcpy(buf.get(), data.data(), 100);
    std::uint32_t len = 100;
    ASSERT_TRUE(vlx_crypto::encrypt_symmetric(buf.get(), len, buf, len, key.data(), iv.data()));
    ASSERT_EQ(len, 112u);
    ASSERT_TRUE(vlx_crypto::decrypt_symmetric(buf.get(), len, buf, len, key.data(), iv.data()));
    ASSERT_EQ(len, 100u);
    EXPECT_EQ(std::memcmp(buf.get(), data.data(), 100), 0);
}

TEST(CryptoHashTest, Sha256KnownDigests) {
    struct known {
        std::string input;
        std::string hex;
        std::string b64;
    };
    const known cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
    };
    for (const auto& c : cases) {
        shared_byte_array out;
        std::uint32_t out_len = 0;
        vlx_crypto::sha256_hash(reinterpret_cast<const std::uint8_t*>(c.input.data()),
                                static_cast<std::uint32_t>(c.input.size()), out, out_len);
        ASSERT_EQ(out_len, 32u);
        EXPECT_EQ(to_hex(out.get(), 32), c.hex);
        EXPECT_EQ(*vlx_crypto::sha256_hash_and_b64(c.input), c.b64);
    }
}

// Values computed with an independent PBKDF2-HMAC-SHA1 (10000 iterations).
TEST(CryptoHashTest, Pbkdf2PinnedVectors) {
    const std::uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::uint8_t out20[20];
    vlx_crypto::pbkdf2_hash("password", out20, 20, salt);
    EXPECT_EQ(to_hex(out20, 20), "4f8d654f25ed46c53b94e7e63b718b9719987679");
    std::uint8_t out32[32];
    vlx_crypto::pbkdf2_hash("password", out32, 32, salt);
    EXPECT_EQ(to_hex(out32, 32), "4f8d654f25ed46c53b94e7e63b718b971998767901a6ca97daff07eaff3755f5");

    auto text = vlx_crypto::hash_and_b64_pw("password", salt);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "T41lTyXtRsU7lOfmO3GLlxmYdnkBpsqX2v8H6v83VfU=");
    EXPECT_EQ(*vlx_crypto::hash_and_b64_pw("password", salt), *text);
    const std::uint8_t other_salt[8] = {1, 2, 3, 4, 5, 6, 7, 9};
    EXPECT_NE(*vlx_crypto::hash_and_b64_pw("password", other_salt), *text);
}

TEST(CryptoHashTest, OrderHashWithDefaultCommandSaltIsStable) {
    // The server computes the same text from the host's UUID; a change to the
    // built-in salt would lock every agent out.
    vlx::vlx_shared_keys::reset_salts();
    const std::string uuid = "00000000-1111-2222-3333-444444444444";
    auto text = vlx_crypto::hash_and_b64_pw(uuid, vlx::vlx_shared_keys::get_cmd_salt().data());
    EXPECT_EQ(*text, "3HAdz4WDQ/9VxpP7Vx02zUeiBa7edOd0PX0pcgGsWqo=");

    // The salt is a setting: a changed value changes the hash, reset restores it.
    vlx::vlx_shared_keys::set_cmd_salt({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(*vlx_crypto::hash_and_b64_pw(uuid, vlx::vlx_shared_keys::get_cmd_salt().data()),
              *vlx_crypto::hash_and_b64_pw(uuid, std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}
                                                     .data()));
    vlx::vlx_shared_keys::set_default_salt({8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(vlx::vlx_shared_keys::get_default_salt()[0], 8);
    vlx::vlx_shared_keys::reset_salts();
    EXPECT_EQ(vlx::vlx_shared_keys::get_cmd_salt(), vlx::vlx_shared_keys::CMD_SALT_DEFAULT);
    EXPECT_EQ(vlx::vlx_shared_keys::get_default_salt(), vlx::vlx_shared_keys::DEFAULT_SALT_DEFAULT);
    EXPECT_NE(vlx::vlx_shared_keys::CMD_SALT_DEFAULT, vlx::vlx_shared_keys::DEFAULT_SALT_DEFAULT);
}

TEST(CryptoHashTest, ConstantTimeCompare) {
    EXPECT_TRUE(vlx_crypto::equal_constant_time("", ""));
    EXPECT_TRUE(vlx_crypto::equal_constant_time("abc=", "abc="));
    EXPECT_FALSE(vlx_crypto::equal_constant_time("abc=", "abd="));
    EXPECT_FALSE(vlx_crypto::equal_constant_time("abc=", "Abc="));
    EXPECT_FALSE(vlx_crypto::equal_constant_time("abc", "abc="));
    EXPECT_FALSE(vlx_crypto::equal_constant_time("", "a"));
}

TEST(CryptoBase64Test, KnownTextsOneLineAndRoundTrip) {
    const std::pair<std::string, std::string> known[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : known) {
        EXPECT_EQ(*vlx_crypto::base64_encode(reinterpret_cast<const std::uint8_t*>(in.data()),
                                             static_cast<std::uint32_t>(in.size())),
                  out);
    }

    auto hundred = pattern(100, 0);
    for (std::size_t i = 0; i < 100; ++i) {
        hundred[i] = static_cast<std::uint8_t>(i);
    }
    shared_byte_array enc;
    std::uint32_t enc_len = 0;
    vlx_crypto::base64_encode(hundred.data(), 100, enc, enc_len);
    ASSERT_EQ(enc_len, 136u);
    const std::string text(reinterpret_cast<const char*>(enc.get()), enc_len);
    EXPECT_EQ(text,
              "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
              "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==");

    // Every length across the filter's usual line and buffer sizes decodes back.
    for (std::uint32_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 64u, 65u, 1000u, 5000u}) {
        auto data = pattern(n, 11);
        auto b64 = vlx_crypto::base64_encode(data.data(), n);
        ASSERT_EQ(b64->find('\n'), std::string::npos) << n;
        EXPECT_EQ(b64->size(), (n + 2) / 3 * 4) << n;
        shared_byte_array dec;
        std::uint32_t dec_len = 99;
        vlx_crypto::base64_decode(b64->data(), static_cast<std::uint32_t>(b64->size()), dec, dec_len);
        ASSERT_EQ(dec_len, n);
        EXPECT_TRUE(n == 0 || std::memcmp(dec.get(), data.data(), n) == 0) << n;
    }
}

TEST(CryptoBase64Test, NonBase64InputGivesLengthZero) {
    const std::string junk = "!!!!####";
    shared_byte_array dec;
    std::uint32_t dec_len = 99;
    vlx_crypto::base64_decode(junk.data(), static_cast<std::uint32_t>(junk.size()), dec, dec_len);
    EXPECT_EQ(dec_len, 0u);
    ASSERT_TRUE(dec);
    for (std::size_t i = 0; i < junk.size(); ++i) {
        EXPECT_EQ(dec[i], 0);
    }
}

TEST(CryptoRandomTest, NoncePackingAndFreshValues) {
    // A number shorter than 32 bytes is written big-endian at the front and padded
    // with zero bytes at the end.
    BIGNUM* bn = BN_new();
    ASSERT_TRUE(BN_set_word(bn, 0x0102));
    std::uint8_t nonce[32];
    std::memset(nonce, 0xee, sizeof nonce);
    vlx::crypto_detail::pack_nonce(bn, nonce);
    EXPECT_EQ(nonce[0], 1);
    EXPECT_EQ(nonce[1], 2);
    for (int i = 2; i < 32; ++i) {
        EXPECT_EQ(nonce[i], 0) << i;
    }
    BN_free(bn);

    std::uint8_t a[32];
    std::uint8_t b[32];
    vlx_crypto::generate_nonce(a);
    vlx_crypto::generate_nonce(b);
    EXPECT_NE(std::memcmp(a, b, 32), 0);

    std::uint8_t key1[32];
    std::uint8_t iv1[16];
    std::uint8_t key2[32];
    std::uint8_t iv2[16];
    vlx_crypto::generate_random_symmetric_key(key1, iv1);
    vlx_crypto::generate_random_symmetric_key(key2, iv2);
    EXPECT_NE(std::memcmp(key1, key2, 32), 0);
    EXPECT_NE(std::memcmp(iv1, iv2, 16), 0);
    const std::uint8_t zeros[32] = {};
    EXPECT_NE(std::memcmp(key1, zeros, 32), 0);
    EXPECT_NE(std::memcmp(iv1, zeros, 16), 0);
}

}  // namespace
