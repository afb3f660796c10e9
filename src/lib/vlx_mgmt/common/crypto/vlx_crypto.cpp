#include "vlx_crypto.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

// The RSA key object is part of this toolbox's interface (the payload code holds
// keys as RSA objects), so the RSA calls of the library are used as they are;
// they still exist and behave as before, only marked deprecated.
#define VLX_RSA_API_BEGIN \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define VLX_RSA_API_END _Pragma("GCC diagnostic pop")

namespace vlx {

namespace {

shared_byte_array new_bytes(std::size_t size) {
    // Value-initialised: a slot the library does not write stays zero.
    return std::make_shared<std::uint8_t[]>(size);
}

void clear_result(shared_byte_array& out, std::uint32_t& out_length) {
    out.reset();
    out_length = 0;
}

void cleanse(const shared_byte_array& bytes, std::size_t size) {
    if (bytes && size > 0) {
        OPENSSL_cleanse(bytes.get(), size);
    }
}

// Supplies the pass phrase handed in as user data; never asks a terminal.
int pass_phrase_cb(char* buf, int size, int /*rwflag*/, void* u) {
    if (u == nullptr || buf == nullptr || size <= 0) {
        return 0;
    }
    const char* phrase = static_cast<const char*>(u);
    std::size_t len = std::strlen(phrase);
    if (len > static_cast<std::size_t>(size)) {
        return 0;
    }
    std::memcpy(buf, phrase, len);
    return static_cast<int>(len);
}

struct file_closer {
    void operator()(FILE* f) const {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct bio_free_all {
    void operator()(BIO* b) const { BIO_free_all(b); }
};

// One direction of AES-256-CBC: the library's encrypt or decrypt calls.
struct cipher_calls {
    int (*init)(EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*, const unsigned char*,
                const unsigned char*);
    int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);
    int (*finish)(EVP_CIPHER_CTX*, unsigned char*, int*);
};
const cipher_calls encrypt_calls{EVP_EncryptInit_ex, EVP_EncryptUpdate, EVP_EncryptFinal_ex};
const cipher_calls decrypt_calls{EVP_DecryptInit_ex, EVP_DecryptUpdate, EVP_DecryptFinal_ex};

// Runs `data` through AES-256-CBC into a fresh buffer of `size` bytes: the
// number of bytes written, or -1 (the buffer cleansed and dropped).
int run_cipher(const cipher_calls& calls, const std::uint8_t* data, std::uint32_t length,
               const std::uint8_t* key, const std::uint8_t* iv, std::size_t size,
               shared_byte_array& result) {
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx(EVP_CIPHER_CTX_new());
    result = new_bytes(size);
    int n1 = 0;
    int n2 = 0;
    const bool ok = ctx && calls.init(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
                    calls.update(ctx.get(), result.get(), &n1, data,
                                 static_cast<int>(length)) == 1 &&
                    calls.finish(ctx.get(), result.get() + n1, &n2) == 1;
    if (!ok) {
        cleanse(result, size);
        result.reset();
        return -1;
    }
    return n1 + n2;
}

VLX_RSA_API_BEGIN
int rsa_modulus_size(RSA* key) { return RSA_size(key); }

int rsa_encrypt_block(vlx_crypto::key_type_t type, int flen, const std::uint8_t* from,
                      std::uint8_t* to, RSA* key) {
    return type == vlx_crypto::PUBLIC_KEY
               ? RSA_public_encrypt(flen, from, to, key, RSA_PKCS1_PADDING)
               : RSA_private_encrypt(flen, from, to, key, RSA_PKCS1_PADDING);
}

int rsa_decrypt_block(vlx_crypto::key_type_t type, int flen, const std::uint8_t* from,
                      std::uint8_t* to, RSA* key) {
    return type == vlx_crypto::PUBLIC_KEY
               ? RSA_public_decrypt(flen, from, to, key, RSA_PKCS1_PADDING)
               : RSA_private_decrypt(flen, from, to, key, RSA_PKCS1_PADDING);
}
VLX_RSA_API_END

// How a text of some length lies in RSA blocks: a plaintext block holds
// `chunk` bytes, a ciphertext block `m` (the modulus size).
struct rsa_blocks {
    int m = 0;
    int chunk = 0;
    std::uint64_t count = 0;  // blocks of the input
    std::uint64_t total = 0;  // bytes of the output
};

// False for a key too small to hold any plaintext or an output past 32 bits.
bool plan_rsa_blocks(RSA* key, std::uint32_t length, bool encrypting, rsa_blocks& b) {
    b.m = rsa_modulus_size(key);
    b.chunk = b.m - vlx_crypto::RSA_BLOCK_OVERHEAD;
    if (b.chunk <= 0) {
        return false;
    }
    const std::uint64_t in_block = static_cast<std::uint64_t>(encrypting ? b.chunk : b.m);
    const std::uint64_t out_block = static_cast<std::uint64_t>(encrypting ? b.m : b.chunk);
    b.count = (static_cast<std::uint64_t>(length) + in_block - 1) / in_block;
    b.total = b.count * out_block;
    return b.total <= UINT32_MAX;
}

}  // namespace

int pem_cb(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) { return 0; }

void vlx_crypto::init() {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

void vlx_crypto::shutdown() {
    // The library tears its global state down itself when the process exits;
    // doing it here would pull it from under libcurl's live TLS sessions. Only this
    // thread's error queue is ours to drop.
    ERR_clear_error();
}

VLX_RSA_API_BEGIN

RSA* vlx_crypto::read_rsa_public_key_from_memory(const std::uint8_t* data, std::int32_t length) {
    if (data == nullptr || length <= 0) {
        return nullptr;
    }
    const unsigned char* p = data;
    return d2i_RSAPublicKey(nullptr, &p, length);
}

RSA* vlx_crypto::read_rsa_private_key_from_memory(const std::uint8_t* data, std::int32_t length) {
    if (data == nullptr || length <= 0) {
        return nullptr;
    }
    const unsigned char* p = data;
    return d2i_RSAPrivateKey(nullptr, &p, length);
}

RSA* vlx_crypto::read_rsa_public_key_from_disk(const std::string& path) {
    unique_file f(std::fopen(path.c_str(), "r"));
    if (!f) {
        return nullptr;
    }
    return PEM_read_RSA_PUBKEY(f.get(), nullptr, pem_cb, nullptr);
}

RSA* vlx_crypto::read_rsa_private_key_from_disk(const std::string& path, const char* pass_phrase,
                                                bool /*no_prompt*/) {
    unique_file f(std::fopen(path.c_str(), "r"));
    if (!f) {
        return nullptr;
    }
    if (pass_phrase == nullptr) {
        return PEM_read_RSAPrivateKey(f.get(), nullptr, pem_cb, nullptr);
    }
    return PEM_read_RSAPrivateKey(f.get(), nullptr, pass_phrase_cb,
                                  const_cast<char*>(pass_phrase));
}

void vlx_crypto::free_rsa_key(RSA* key) {
    if (key != nullptr) {
        RSA_free(key);
    }
}

VLX_RSA_API_END

int vlx_crypto::encrypt_rsa(const std::uint8_t* data, std::uint32_t length, shared_byte_array& out,
                            std::uint32_t& out_length, key_type_t type, RSA* key) {
    if (key == nullptr) {
        return 0;
    }
    rsa_blocks b;
    if (!plan_rsa_blocks(key, length, true, b)) {
        return -1;
    }
    const int m = b.m;
    const int chunk = b.chunk;
    const std::uint64_t blocks = b.count;
    const std::uint64_t total = b.total;
    shared_byte_array result = new_bytes(total);
    int sum = 0;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint64_t offset = i * chunk;
        const int flen = static_cast<int>(std::min<std::uint64_t>(chunk, length - offset));
        sum += rsa_encrypt_block(type, flen, data + offset, result.get() + i * m, key);
    }
    out = std::move(result);
    out_length = static_cast<std::uint32_t>(total);
    return sum;
}

int vlx_crypto::decrypt_rsa(const std::uint8_t* data, std::uint32_t length, shared_byte_array& out,
                            std::uint32_t& out_length, key_type_t type, RSA* key) {
    if (key == nullptr) {
        return 0;
    }
    rsa_blocks b;
    if (!plan_rsa_blocks(key, length, false, b)) {
        clear_result(out, out_length);
        return -1;
    }
    const int m = b.m;
    const int chunk = b.chunk;
    const std::uint64_t blocks = b.count;
    const std::uint64_t total = b.total;
    shared_byte_array result = new_bytes(total);
    // The library may write up to m - 11 bytes per block, one more than a slot
    // holds, so each block goes through scratch space first.
    shared_byte_array scratch = new_bytes(static_cast<std::size_t>(m));
    int sum = 0;
    bool failed = false;
    for (std::uint64_t i = 0; i < blocks && !failed; ++i) {
        const std::uint64_t offset = i * m;
        const int flen = static_cast<int>(std::min<std::uint64_t>(m, length - offset));
        const int n = rsa_decrypt_block(type, flen, data + offset, scratch.get(), key);
        if (n < 0 || n > chunk) {
            // A failed block, or one encrypt_rsa never makes.
            failed = true;
            break;
        }
        std::memcpy(result.get() + i * chunk, scratch.get(), static_cast<std::size_t>(n));
        sum += n;
    }
    cleanse(scratch, static_cast<std::size_t>(m));
    if (failed) {
        cleanse(result, total);
        clear_result(out, out_length);
        return -1;
    }
    out = std::move(result);
    out_length = static_cast<std::uint32_t>(total);
    return sum;
}

bool vlx_crypto::encrypt_symmetric(const std::uint8_t* data, std::uint32_t length,
                                   shared_byte_array& out, std::uint32_t& out_length,
                                   const std::uint8_t* key, const std::uint8_t* iv) {
    const std::size_t size = static_cast<std::size_t>(length) + 16;
    if (length > static_cast<std::uint32_t>(INT_MAX - 32)) {
        clear_result(out, out_length);
        return false;
    }
    shared_byte_array result;
    const int n = run_cipher(encrypt_calls, data, length, key, iv, size, result);
    if (n < 0) {
        clear_result(out, out_length);
        return false;
    }
    out = std::move(result);
    out_length = static_cast<std::uint32_t>(n);
    return true;
}

bool vlx_crypto::decrypt_symmetric(const std::uint8_t* data, std::uint32_t length,
                                   shared_byte_array& out, std::uint32_t& out_length,
                                   const std::uint8_t* key, const std::uint8_t* iv) {
    if (length > static_cast<std::uint32_t>(INT_MAX - 32)) {
        clear_result(out, out_length);
        return false;
    }
    // Room for the plaintext, its terminating zero byte and the block the
    // library's contract asks for beyond the input.
    const std::size_t size = static_cast<std::size_t>(length) + 16 + 1;
    shared_byte_array result;
    const int n = run_cipher(decrypt_calls, data, length, key, iv, size, result);
    if (n < 0) {
        clear_result(out, out_length);
        return false;
    }
    result[static_cast<std::size_t>(n)] = 0;
    out = std::move(result);
    out_length = static_cast<std::uint32_t>(n);
    return true;
}

void crypto_detail::pack_nonce(const BIGNUM* number, std::uint8_t* nonce) {
    std::memset(nonce, 0, vlx_crypto::NONCE_SIZE);
    const int n = BN_num_bytes(number);
    if (n < 0 || static_cast<std::size_t>(n) > vlx_crypto::NONCE_SIZE) {
        return;
    }
    BN_bn2bin(number, nonce);
}

void vlx_crypto::generate_nonce(std::uint8_t* nonce) {
    BIGNUM* number = BN_new();
    if (number == nullptr) {
        std::memset(nonce, 0, NONCE_SIZE);
        return;
    }
    if (BN_rand(number, 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1) {
        crypto_detail::pack_nonce(number, nonce);
    } else {
        std::memset(nonce, 0, NONCE_SIZE);
    }
    BN_clear_free(number);
}

void vlx_crypto::generate_random_symmetric_key(std::uint8_t* key, std::uint8_t* iv) {
    std::memset(key, 0, SYMMETRIC_KEY_SIZE);
    std::memset(iv, 0, IV_SIZE);
    std::uint8_t a[NONCE_SIZE];
    std::uint8_t b[NONCE_SIZE];
    generate_nonce(a);
    generate_nonce(b);
    EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), b, a, static_cast<int>(NONCE_SIZE), 4, key, iv);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
}

namespace {

// Seals `length` bytes with RSA into `sealed` as raw bytes; true only when every
// block was encrypted (a null key or a failed block gives false).
bool seal_bytes(const std::uint8_t* data, std::uint32_t length, vlx_crypto::key_type_t type,
                RSA* key, std::string& sealed) {
    shared_byte_array bytes;
    std::uint32_t bytes_length = 0;
    const int n = vlx_crypto::encrypt_rsa(data, length, bytes, bytes_length, type, key);
    if (!bytes || bytes_length == 0 || n != static_cast<int>(bytes_length)) {
        return false;
    }
    sealed.assign(reinterpret_cast<const char*>(bytes.get()), bytes_length);
    return true;
}

}  // namespace

bool vlx_crypto::encrypt_rsa_and_random_symmetric(const std::uint8_t* data, std::uint32_t length,
                                                  std::string* encrypted_key,
                                                  std::string* encrypted_iv,
                                                  shared_byte_array& out,
                                                  std::uint32_t& out_length, key_type_t type,
                                                  RSA* key) {
    std::uint8_t sym_key[SYMMETRIC_KEY_SIZE];
    std::uint8_t iv[IV_SIZE];
    generate_random_symmetric_key(sym_key, iv);

    // Everything is built aside and handed over only when every step worked: the
    // receiver must never get a sealed key over an empty or missing payload.
    shared_byte_array payload;
    std::uint32_t payload_length = 0;
    std::string sealed_key;
    std::string sealed_iv;
    bool ok = encrypt_symmetric(data, length, payload, payload_length, sym_key, iv);
    if (ok && encrypted_key != nullptr) {
        ok = seal_bytes(sym_key, SYMMETRIC_KEY_SIZE, type, key, sealed_key);
    }
    if (ok && encrypted_iv != nullptr) {
        ok = seal_bytes(iv, IV_SIZE, type, key, sealed_iv);
    }
    OPENSSL_cleanse(sym_key, sizeof sym_key);
    OPENSSL_cleanse(iv, sizeof iv);

    if (!ok) {
        cleanse(payload, payload_length);
        clear_result(out, out_length);
        if (encrypted_key != nullptr) {
            encrypted_key->clear();
        }
        if (encrypted_iv != nullptr) {
            encrypted_iv->clear();
        }
        return false;
    }
    out = std::move(payload);
    out_length = payload_length;
    if (encrypted_key != nullptr) {
        encrypted_key->swap(sealed_key);
    }
    if (encrypted_iv != nullptr) {
        encrypted_iv->swap(sealed_iv);
    }
    return true;
}

bool vlx_crypto::decrypt_rsa_and_random_symmetric(
    const std::uint8_t* data, std::uint32_t length, const std::uint8_t* encrypted_iv,
    std::uint32_t encrypted_iv_length, const std::uint8_t* encrypted_key,
    std::uint32_t encrypted_key_length, shared_byte_array& out, std::uint32_t& out_length,
    key_type_t type, RSA* key) {
    shared_byte_array sym_key;
    std::uint32_t sym_key_length = 0;
    shared_byte_array iv;
    std::uint32_t iv_length = 0;
    const int key_bytes =
        decrypt_rsa(encrypted_key, encrypted_key_length, sym_key, sym_key_length, type, key);
    const int iv_bytes = decrypt_rsa(encrypted_iv, encrypted_iv_length, iv, iv_length, type, key);
    bool ok = key_bytes == static_cast<int>(SYMMETRIC_KEY_SIZE) &&
              iv_bytes == static_cast<int>(IV_SIZE);
    if (ok) {
        ok = decrypt_symmetric(data, length, out, out_length, sym_key.get(), iv.get());
    } else {
        clear_result(out, out_length);
    }
    cleanse(sym_key, sym_key_length);
    cleanse(iv, iv_length);
    return ok;
}

void vlx_crypto::sha256_hash(const std::uint8_t* data, std::uint32_t length, shared_byte_array& out,
                             std::uint32_t& out_length) {
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    shared_byte_array result = new_bytes(64);
    unsigned int n = 0;
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx.get(), data, length) == 1 &&
        EVP_DigestFinal_ex(ctx.get(), result.get(), &n) == 1) {
        out_length = n;
    }
    out = std::move(result);
}

shared_text vlx_crypto::sha256_hash_and_b64(const std::string& text) {
    shared_byte_array digest;
    std::uint32_t digest_length = 0;
    sha256_hash(reinterpret_cast<const std::uint8_t*>(text.data()),
                static_cast<std::uint32_t>(text.size()), digest, digest_length);
    return base64_encode(digest.get(), digest_length);
}

void vlx_crypto::pbkdf2_hash(const std::string& password, std::uint8_t* out, std::int32_t out_length,
                             const std::uint8_t* salt) {
    PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(SALT_SIZE), PBKDF2_ITERATIONS, out_length, out);
}

shared_text vlx_crypto::hash_and_b64_pw(const std::string& password, const std::uint8_t* salt) {
    std::uint8_t hash[PW_HASH_SIZE] = {};
    pbkdf2_hash(password, hash, static_cast<std::int32_t>(PW_HASH_SIZE), salt);
    shared_text text = base64_encode(hash, PW_HASH_SIZE);
    OPENSSL_cleanse(hash, sizeof hash);
    return text;
}

bool vlx_crypto::equal_constant_time(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Base64 through the library's filter without line breaks; an empty text when the
// filter cannot be set up.
std::string b64_text(const std::uint8_t* data, std::uint32_t length) {
    std::unique_ptr<BIO, bio_free_all> chain(BIO_new(BIO_f_base64()));
    if (!chain) {
        return {};
    }
    BIO* sink = BIO_new(BIO_s_mem());
    if (sink == nullptr) {
        return {};
    }
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), sink);
    std::uint32_t done = 0;
    while (done < length) {
        const int piece = static_cast<int>(std::min<std::uint32_t>(length - done, 1U << 30));
        const int n = BIO_write(chain.get(), data + done, piece);
        if (n <= 0) {
            return {};
        }
        done += static_cast<std::uint32_t>(n);
    }
    (void)BIO_flush(chain.get());
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(sink, &mem);
    if (mem == nullptr) {
        return {};
    }
    return std::string(mem->data, mem->length);
}

}  // namespace

void vlx_crypto::base64_encode(const std::uint8_t* data, std::uint32_t length,
                               shared_byte_array& out, std::uint32_t& out_length) {
    const std::string text = b64_text(data, length);
    shared_byte_array result = new_bytes(text.size());
    std::memcpy(result.get(), text.data(), text.size());
    out = std::move(result);
    out_length = static_cast<std::uint32_t>(text.size());
}

shared_text vlx_crypto::base64_encode(const std::uint8_t* data, std::uint32_t length) {
    return std::make_shared<std::string>(b64_text(data, length));
}

void vlx_crypto::base64_decode(const char* text, std::uint32_t length, shared_byte_array& out,
                               std::uint32_t& out_length) {
    shared_byte_array result = new_bytes(length);
    std::uint32_t total = 0;
    bool failed = false;
    if (length > 0 && length <= static_cast<std::uint32_t>(INT_MAX)) {
        std::unique_ptr<BIO, bio_free_all> chain(BIO_new(BIO_f_base64()));
        BIO* source = BIO_new_mem_buf(text, static_cast<int>(length));
        if (!chain || source == nullptr) {
            BIO_free(source);
            failed = true;
        } else {
            BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
            BIO_push(chain.get(), source);
            while (total < length) {
                const int n =
                    BIO_read(chain.get(), result.get() + total, static_cast<int>(length - total));
                if (n < 0) {
                    failed = true;
                    break;
                }
                if (n == 0) {
                    break;
                }
                total += static_cast<std::uint32_t>(n);
            }
        }
    }
    if (failed) {
        std::memset(result.get(), 0, length);
        total = 0;
    }
    out = std::move(result);
    out_length = total;
}

}  // namespace vlx
