// Cryptographic toolbox of the management provider: RSA key reading, block-wise
// RSA, AES-256-CBC, the hybrid payload scheme, SHA-256, the salted order hash,
// base64 without line breaks and random nonces and keys.
//
// Byte results come back in a shared byte array plus a length. Every operation
// builds its result in a fresh array and only then puts it in place of the
// caller's, so the input may be the caller's previous output array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/types.h>  // RSA

namespace vlx {

using shared_byte_array = std::shared_ptr<std::uint8_t[]>;
using shared_text = std::shared_ptr<std::string>;

// Pass-phrase callback that supplies no pass phrase (an encrypted key then fails
// to load instead of prompting on a terminal).
int pem_cb(char* buf, int size, int rwflag, void* u);

// A toolbox without data: every operation is static. The destructor is virtual so
// that a type derived from it is destroyed whole through a pointer to this one.
class vlx_crypto {
public:
    // Which half of the key pair an RSA operation uses; any value other than
    // PUBLIC_KEY selects the private-key primitives.
    enum key_type_t : int {
        PUBLIC_KEY = 0,
        PRIVATE_KEY = 1,
    };

    virtual ~vlx_crypto() = default;

    static constexpr std::size_t SYMMETRIC_KEY_SIZE = 32;
    static constexpr std::size_t IV_SIZE = 16;
    static constexpr std::size_t NONCE_SIZE = 32;
    static constexpr std::size_t SALT_SIZE = 8;
    static constexpr std::size_t SHA256_SIZE = 32;
    static constexpr std::size_t PW_HASH_SIZE = 32;
    static constexpr int PBKDF2_ITERATIONS = 10000;
    // Plaintext bytes per RSA block are the modulus size less this overhead.
    static constexpr int RSA_BLOCK_OVERHEAD = 12;

    static void init();
    // Leaves the library's process-wide state in place: libcurl and other users in
    // the same process may still need it; the library releases it at exit.
    static void shutdown();

    static RSA* read_rsa_public_key_from_memory(const std::uint8_t* data, std::int32_t length);
    static RSA* read_rsa_private_key_from_memory(const std::uint8_t* data, std::int32_t length);
    static RSA* read_rsa_public_key_from_disk(const std::string& path);
    // Never prompts: without a pass phrase an encrypted key fails to load whatever
    // the no-prompt flag says.
    static RSA* read_rsa_private_key_from_disk(const std::string& path, const char* pass_phrase,
                                               bool no_prompt);
    static void free_rsa_key(RSA* key);

    // Sum of the per-block results (modulus size per block); 0 for a null key, with
    // the outputs untouched.
    static int encrypt_rsa(const std::uint8_t* data, std::uint32_t length, shared_byte_array& out,
                           std::uint32_t& out_length, key_type_t type, RSA* key);
    // The plaintext length when every block decrypts. When any block fails the
    // result is -1 and the out array and length are cleared: no partial plaintext
    // is handed back. A null key gives 0 with the outputs untouched.
    static int decrypt_rsa(const std::uint8_t* data, std::uint32_t length, shared_byte_array& out,
                           std::uint32_t& out_length, key_type_t type, RSA* key);

    // AES-256-CBC, PKCS#7 padding. False (outputs cleared) when the cipher fails,
    // as for decryption: a half-written ciphertext is of no use to anyone, and
    // the hybrid scheme must be able to tell that it has no payload to seal.
    static bool encrypt_symmetric(const std::uint8_t* data, std::uint32_t length,
                                  shared_byte_array& out, std::uint32_t& out_length,
                                  const std::uint8_t* key, const std::uint8_t* iv);
    // The plaintext is followed by a zero byte the length does not count. False
    // (outputs cleared) for a wrong key or damaged data.
    static bool decrypt_symmetric(const std::uint8_t* data, std::uint32_t length,
                                  shared_byte_array& out, std::uint32_t& out_length,
                                  const std::uint8_t* key, const std::uint8_t* iv);

    static void generate_nonce(std::uint8_t* nonce);
    static void generate_random_symmetric_key(std::uint8_t* key, std::uint8_t* iv);

    // Encrypted key and IV are raw RSA output bytes. False when the symmetric
    // step or sealing the key or the IV fails: the out array and length and both
    // texts are then cleared, so that no sealed key travels without its payload
    // (or a payload without a key that opens it).
    static bool encrypt_rsa_and_random_symmetric(const std::uint8_t* data, std::uint32_t length,
                                                 std::string* encrypted_key,
                                                 std::string* encrypted_iv, shared_byte_array& out,
                                                 std::uint32_t& out_length, key_type_t type,
                                                 RSA* key);
    // Note the order: the encrypted IV comes before the encrypted key. False when
    // an RSA step or the symmetric step fails; the out array and length are then
    // cleared.
    static bool decrypt_rsa_and_random_symmetric(const std::uint8_t* data, std::uint32_t length,
                                                 const std::uint8_t* encrypted_iv,
                                                 std::uint32_t encrypted_iv_length,
                                                 const std::uint8_t* encrypted_key,
                                                 std::uint32_t encrypted_key_length,
                                                 shared_byte_array& out, std::uint32_t& out_length,
                                                 key_type_t type, RSA* key);

    // The array has 64 bytes; the first 32 hold the digest; out_length is 32.
    static void sha256_hash(const std::uint8_t* data, std::uint32_t length, shared_byte_array& out,
                            std::uint32_t& out_length);
    static shared_text sha256_hash_and_b64(const std::string& text);

    static void pbkdf2_hash(const std::string& password, std::uint8_t* out, std::int32_t out_length,
                            const std::uint8_t* salt);
    static shared_text hash_and_b64_pw(const std::string& password, const std::uint8_t* salt);

    // Compares two texts (such as the hash an order carries and the one computed
    // here) in time that does not depend on where they differ.
    static bool equal_constant_time(const std::string& a, const std::string& b);

    static void base64_encode(const std::uint8_t* data, std::uint32_t length,
                              shared_byte_array& out, std::uint32_t& out_length);
    static shared_text base64_encode(const std::uint8_t* data, std::uint32_t length);
    // The array has as many bytes as the text, zeroed first. Input the decoder
    // rejects gives length 0.
    static void base64_decode(const char* text, std::uint32_t length, shared_byte_array& out,
                              std::uint32_t& out_length);
};

namespace crypto_detail {
// Writes a number of at most 256 bits big-endian without leading zero bytes and
// pads with zero bytes at the end up to the nonce size.
void pack_nonce(const BIGNUM* number, std::uint8_t* nonce);
}  // namespace crypto_detail

}  // namespace vlx
