#pragma once

// The radar client's cryptographic layer: the AES-256-GCM envelope that carries every request
// and answer, the two HMAC-SHA256 values that authenticate a request, the per-request nonce
// and the shared secret all key material is derived from. Keys are derived anew on every call.

#include "radar_client/radar_error.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

inline constexpr std::string_view kRadarAlgorithm = "AES-256-GCM";
inline constexpr std::size_t kRadarIvBytes = 12;

// Members in their written order; each holds base64 text except `alg`.
struct EncryptedEnvelope {
    std::string alg;
    std::string iv;
    std::string tag;
    std::string ciphertext;
    bool operator==(const EncryptedEnvelope&) const = default;
};

// CASTELLAVOR_RADAR_SHARED_SECRET exactly as set, when it is valid UTF-8 and not blank.
// This build has no other source and no built-in value: without it radar reporting is off.
std::optional<std::string> radar_shared_secret();

// Compact JSON, the members in declaration order.
std::string serialize_radar_envelope(const EncryptedEnvelope& envelope);

// An object with the four text members (any order, others ignored, none twice) or an array of
// the four texts; only whitespace around it. Errors are the JSON reader's, with positions.
Result<EncryptedEnvelope> parse_radar_envelope(std::string_view bytes);

RadarResult<EncryptedEnvelope> encrypt_radar_payload(std::string_view secret, std::string_view plaintext);
RadarResult<std::string> decrypt_radar_response(std::string_view secret, std::string_view answer);

// HMAC-SHA256 over "<timestamp>|<nonce>|<client tag>", as hex.
std::string sign_radar_timestamp(std::string_view secret, uint64_t timestamp, std::string_view nonce);
// HMAC-SHA256 over the body as sent, then "|<timestamp>|<nonce>|<client tag>", as hex.
std::string sign_radar_request(std::string_view secret, std::string_view body, uint64_t timestamp,
                               std::string_view nonce);

// 16 random bytes as 32 lower-case hex digits.
RadarResult<std::string> new_radar_nonce();

RadarResult<std::array<unsigned char, kRadarIvBytes>> check_radar_iv_length(std::string_view iv);

}  // namespace castellavor
