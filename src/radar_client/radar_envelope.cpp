/*
 * Seals radar payloads, opens the service's answers and signs requests. Outgoing text gets a fresh
 * random IV, is encrypted, and is then written as base64 members in compact JSON. An answer goes
 * the opposite way, with its algorithm name and each encoded member checked before decryption. The
 * AES key is a digest of the shared secret, while the signatures use the secret itself as their
 * key. Nothing is kept between calls except the constant JSON schema.
 */
#include "radar_client/radar_envelope.hpp"

#include "model/json_record.hpp"
#include "util/aes_gcm.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace castellavor {
namespace {

// Writing and reading share this one schema, so member names and order cannot drift apart. It is
// built once, on first use.
const RecordSchema<EncryptedEnvelope>& envelope_schema() {
    static const RecordSchema<EncryptedEnvelope> schema{
        "EncryptedEnvelope",
        {
            record_field<&EncryptedEnvelope::alg>("alg", FieldRule::required),
            record_field<&EncryptedEnvelope::iv>("iv", FieldRule::required),
            record_field<&EncryptedEnvelope::tag>("tag", FieldRule::required),
            record_field<&EncryptedEnvelope::ciphertext>("ciphertext", FieldRule::required),
        }};
    return schema;
}

// SHA-256 gives 32 bytes, the key length AES-256 needs, however long the secret is.
std::string radar_aes_key(std::string_view secret) { return sha256_bytes(secret); }

// The common end of both signed texts. Timestamp 1700 and nonce ab give "1700|ab|" followed by the
// client tag.
std::string signed_suffix(uint64_t timestamp, std::string_view nonce) {
    return std::to_string(timestamp) + "|" + std::string(nonce) + "|" + std::string(kRadarClientTag);
}

RadarError protocol_error(std::string code, std::string message) {
    return RadarError{std::move(code), std::move(message), RadarErrorKind::protocol};
}

// One base64 member of an answer, trimmed and strictly decoded.
RadarResult<std::string> decode_member(std::string_view text, std::string code, std::string_view what) {
    auto decoded = decode_base64_strict(trim(text));
    if (!decoded)
        return std::unexpected(protocol_error(std::move(code), "invalid response " + std::string(what) +
                                                                   " base64: " + decoded.error()));
    return std::move(*decoded);
}

}  // namespace

std::optional<std::string> radar_shared_secret() {
    const char* value = std::getenv("CASTELLAVOR_RADAR_SHARED_SECRET");
    // A blank value counts as unset. Blanks around a real secret are kept and change the key, so
    // both ends need the very same text.
    if (!value || !is_valid_utf8(value) || is_blank(value)) return std::nullopt;
    return std::string(value);
}

std::string serialize_radar_envelope(const EncryptedEnvelope& envelope) {
    JsonWriter writer(JsonLayout::compact);
    write_record(writer, envelope, envelope_schema());
    return writer.take();
}

Result<EncryptedEnvelope> parse_radar_envelope(std::string_view bytes) {
    return read_whole_record(bytes, envelope_schema());
}

RadarResult<std::array<unsigned char, kRadarIvBytes>> check_radar_iv_length(std::string_view iv) {
    if (iv.size() != kRadarIvBytes)
        return std::unexpected(protocol_error("invalid_iv_length", "AES-256-GCM IV must be 12 bytes, got " +
                                                                         std::to_string(iv.size())));
    std::array<unsigned char, kRadarIvBytes> fixed{};
    // The length test above is what keeps this copy within the 12-byte array.
    std::copy(iv.begin(), iv.end(), fixed.begin());
    return fixed;
}

RadarResult<EncryptedEnvelope> encrypt_radar_payload(std::string_view secret, std::string_view plaintext) {
    const std::string key = radar_aes_key(secret);
    if (key.size() != kAes256KeyBytes)
        return radar_fail("aead_key_failed", "failed to initialize AES-256-GCM key", RadarErrorKind::crypto);
    // GCM loses its protection when an IV is used twice under one key, and the key stays the same
    // as long as the secret does. So each payload needs a new IV.
    auto iv = random_bytes(kRadarIvBytes);
    if (!iv) return radar_fail("iv_generation_failed", iv.error(), RadarErrorKind::crypto);
    if (auto checked = check_radar_iv_length(*iv); !checked) return std::unexpected(std::move(checked.error()));
    auto sealed = aes256_gcm_seal(key, *iv, plaintext);
    if (!sealed)
        return radar_fail("aes_gcm_encrypt_failed", "failed to encrypt radar payload with AES-256-GCM",
                          RadarErrorKind::crypto);
    return EncryptedEnvelope{std::string(kRadarAlgorithm), encode_base64(*iv), encode_base64(sealed->tag),
                             encode_base64(sealed->ciphertext)};
}

RadarResult<std::string> decrypt_radar_response(std::string_view secret, std::string_view answer) {
    auto envelope = parse_radar_envelope(answer);
    if (!envelope)
        return std::unexpected(protocol_error(
            "response_not_encrypted_json",
            "radar server did not return a valid encrypted JSON envelope: " + envelope.error()));
    // Case and outer blanks do not matter, so "aes-256-gcm" passes. The name is only checked; it
    // does not select another cipher.
    if (to_lower_ascii(trim(envelope->alg)) != to_lower_ascii(kRadarAlgorithm))
        return std::unexpected(
            protocol_error("unexpected_algorithm", "unsupported response encryption algorithm: " + envelope->alg));
    // Each member has its own error code, so a failure tells which one could not be decoded.
    auto iv = decode_member(envelope->iv, "response_iv_invalid", "IV");
    if (!iv) return std::unexpected(std::move(iv.error()));
    auto ciphertext = decode_member(envelope->ciphertext, "response_ciphertext_invalid", "ciphertext");
    if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
    auto tag = decode_member(envelope->tag, "response_tag_invalid", "tag");
    if (!tag) return std::unexpected(std::move(tag.error()));
    const std::string key = radar_aes_key(secret);
    if (key.size() != kAes256KeyBytes)
        return radar_fail("aead_key_failed", "failed to initialize AES-256-GCM key", RadarErrorKind::crypto);
    if (auto checked = check_radar_iv_length(*iv); !checked) return std::unexpected(std::move(checked.error()));
    // Only the joined bytes are opened: the tag is their last 16, wherever the sender put them.
    const std::string joined = *ciphertext + *tag;
    // Too few bytes and a failed decryption give the same error, so the result does not tell them
    // apart.
    const auto fail_open = [] {
        return radar_fail("aes_gcm_decrypt_failed", "failed to decrypt the radar server response",
                          RadarErrorKind::crypto);
    };
    // With fewer than 16 bytes the unsigned subtraction below would wrap around to a huge offset.
    if (joined.size() < kGcmTagBytes) return fail_open();
    // With 40 ciphertext bytes and a 16-byte tag, 56 bytes are joined and split at 40. Members of
    // 48 and 8 bytes are split at the same place.
    const std::size_t split = joined.size() - kGcmTagBytes;
    auto plaintext = aes256_gcm_open(key, *iv, std::string_view(joined).substr(0, split),
                                     std::string_view(joined).substr(split));
    if (!plaintext) return fail_open();
    return std::move(*plaintext);
}

// Leaves out the body because this value goes into the request head, which must exist before the
// payload is built and sealed.
std::string sign_radar_timestamp(std::string_view secret, uint64_t timestamp, std::string_view nonce) {
    return hex_lower(hmac_sha256(secret, signed_suffix(timestamp, nonce)));
}

std::string sign_radar_request(std::string_view secret, std::string_view body, uint64_t timestamp,
                               std::string_view nonce) {
    // Covers every byte of the body, so even a change of whitespace after signing gives a
    // different value.
    return hex_lower(hmac_sha256(secret, std::string(body) + "|" + signed_suffix(timestamp, nonce)));
}

RadarResult<std::string> new_radar_nonce() {
    auto bytes = random_bytes(16);
    // A failed random source is an error; no weaker nonce is used instead.
    if (!bytes) return radar_fail("nonce_generation_failed", bytes.error(), RadarErrorKind::crypto);
    return hex_lower(*bytes);
}

}  // namespace castellavor
