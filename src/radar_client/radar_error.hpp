#pragma once

// The error record of every radar operation, and the product text that both ends the radar
// signatures and is the transport's user agent.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace castellavor {

enum class RadarErrorKind { endpoint, transport, remote_address, crypto, protocol };

struct RadarError {
    std::string code;     // a fixed lower-case identifier, such as "dns_rebinding_blocked"
    std::string message;  // what the operator reads
    RadarErrorKind kind = RadarErrorKind::protocol;
};

template <class T>
using RadarResult = std::expected<T, RadarError>;

using RadarStatus = RadarResult<void>;

inline std::unexpected<RadarError> radar_fail(std::string code, std::string message, RadarErrorKind kind) {
    return std::unexpected<RadarError>(RadarError{std::move(code), std::move(message), kind});
}

// Client and radar service must agree on it: it ends both signed texts.
inline constexpr std::string_view kRadarClientTag = "castellavor-node-radar/1.2.2";

}  // namespace castellavor
