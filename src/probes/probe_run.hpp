#pragma once

#include "model/check_result.hpp"
#include "probes/probe_network.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// What every probe keeps while it runs: the observed time and monotonic start taken first,
// the details gathered so far, the endpoint and the address family once there is one.
class ProbeRun {
public:
    ProbeRun(std::string_view check_id, std::string_view kind, IpVersion configured);

    CheckDetails& details() { return details_; }

    // From now on the result names this address and its family.
    void reached(const ProbeAddress& address);
    void set_endpoint(std::optional<std::string> endpoint) { endpoint_ = std::move(endpoint); }
    void set_ip_version(IpVersion version) { ip_version_ = version; }

    uint64_t observed_at_unix() const { return observed_at_unix_; }

    uint64_t elapsed_ms() const { return elapsed_ms_since(started_); }

    CheckResult up(std::string message) const { return finish(CheckStatus::up, std::move(message), elapsed_ms()); }
    CheckResult up_after(std::string message, uint64_t latency_ms) const {
        return finish(CheckStatus::up, std::move(message), latency_ms);
    }
    // Up, though the probe could not measure a round trip.
    CheckResult up_without_latency(std::string message) const {
        return finish(CheckStatus::up, std::move(message), std::nullopt);
    }
    CheckResult down(std::string message) const { return finish(CheckStatus::down, std::move(message), std::nullopt); }
    CheckResult down_after(std::string message, uint64_t latency_ms) const {
        return finish(CheckStatus::down, std::move(message), latency_ms);
    }
    // Any status with the latency the caller measured (or none).
    CheckResult finish_with(CheckStatus status, std::string message, std::optional<uint64_t> latency_ms) const {
        return finish(status, std::move(message), latency_ms);
    }

private:
    CheckResult finish(CheckStatus status, std::string message, std::optional<uint64_t> latency_ms) const;

    std::string check_id_;
    std::string kind_;
    uint64_t observed_at_unix_;
    std::chrono::steady_clock::time_point started_;
    IpVersion ip_version_;
    std::optional<std::string> endpoint_;
    CheckDetails details_;
};

}  // namespace castellavor
