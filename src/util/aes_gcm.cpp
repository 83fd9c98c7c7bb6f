/*
 * Seals and opens data in one pass through OpenSSL's EVP cipher calls, both directions sharing the
 * same helpers. start_cipher binds a context to key, IV and direction, add_aad feeds what is
 * authenticated but not encrypted, and run_cipher transforms the payload; GCM needs that order.
 * Sealing then finalises and reads the tag, while opening supplies the tag and lets the final call
 * judge it.
 */
#include "util/aes_gcm.hpp"

#include <openssl/evp.h>

#include <memory>

namespace castellavor {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// An empty view may hold a null pointer, which EVP can take to mean "not given", so it gets the
// address of a real byte instead.
const unsigned char* bytes_of(std::string_view view) {
    static const unsigned char kNothing = 0;
    return view.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(view.data());
}

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// A context set up for one direction with the key and IV, or nothing when they are unusable.
CipherContext start_cipher(bool encrypt, std::string_view key, std::string_view iv) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || key.size() != kAes256KeyBytes || iv.empty()) return CipherContext(nullptr, &EVP_CIPHER_CTX_free);
    const int direction = encrypt ? 1 : 0;
    // The cipher is chosen first without key or IV, because the IV length must be set on a context
    // that knows its cipher and before the IV is copied in; GCM otherwise assumes 12 bytes.
    if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, direction) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(context.get(), nullptr, nullptr, bytes_of(key), bytes_of(iv), direction) != 1)
        return CipherContext(nullptr, &EVP_CIPHER_CTX_free);
    return context;
}

bool add_aad(EVP_CIPHER_CTX* context, std::string_view aad) {
    int ignored = 0;
    // A null output pointer marks the input as associated data: it counts towards the tag and
    // yields no output.
    return aad.empty() || EVP_CipherUpdate(context, nullptr, &ignored, bytes_of(aad), static_cast<int>(aad.size())) == 1;
}

// Runs the whole input through the cipher into `out`, which is sized to match.
bool run_cipher(EVP_CIPHER_CTX* context, std::string_view in, std::string& out) {
    // GCM adds no padding, so 5 bytes in give 5 bytes out, and the last check can demand equality;
    // empty input passes as 0 == 0.
    out.assign(in.size(), '\0');
    int written = 0;
    if (!in.empty() && EVP_CipherUpdate(context, bytes_of(out), &written, bytes_of(in), static_cast<int>(in.size())) != 1)
        return false;
    return static_cast<std::size_t>(written) == in.size();
}

}  // namespace

Result<GcmSealed> aes256_gcm_seal(std::string_view key, std::string_view iv, std::string_view plaintext,
                                  std::string_view aad) {
    CipherContext context = start_cipher(true, key, iv);
    if (!context) return fail("AES-256-GCM key or IV rejected");
    GcmSealed sealed;
    unsigned char final_block[16];
    int final_length = 0;
    sealed.tag.assign(kGcmTagBytes, '\0');
    // The tag exists only after the final call, so it is read last.
    if (!add_aad(context.get(), aad) || !run_cipher(context.get(), plaintext, sealed.ciphertext) ||
        EVP_CipherFinal_ex(context.get(), final_block, &final_length) != 1 || final_length != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes), bytes_of(sealed.tag)) != 1)
        return fail("AES-256-GCM encryption failed");
    return sealed;
}

Result<std::string> aes256_gcm_open(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                    std::string_view tag, std::string_view aad) {
    if (tag.size() != kGcmTagBytes) return fail("AES-256-GCM tag must be 16 bytes");
    CipherContext context = start_cipher(false, key, iv);
    if (!context) return fail("AES-256-GCM key or IV rejected");
    std::string plaintext;
    std::string tag_copy(tag);
    unsigned char final_block[16];
    int final_length = 0;
    // Plaintext is already filled before the tag is compared; EVP_CipherFinal_ex compares it and
    // needs it set beforehand. Any failure drops the unverified bytes.
    if (!add_aad(context.get(), aad) || !run_cipher(context.get(), ciphertext, plaintext) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), bytes_of(tag_copy)) != 1 ||
        EVP_CipherFinal_ex(context.get(), final_block, &final_length) != 1)
        return fail("AES-256-GCM authentication failed");
    return plaintext;
}

}  // namespace castellavor
