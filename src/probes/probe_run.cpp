/*
 * Stamps a probe's identity and start time at construction and later joins them with the endpoint,
 * family and details gathered since then into one CheckResult.
 */
#include "probes/probe_run.hpp"

#include "util/clock.hpp"

namespace castellavor {

ProbeRun::ProbeRun(std::string_view check_id, std::string_view kind, IpVersion configured)
    : check_id_(check_id),
      kind_(kind),
      observed_at_unix_(unix_now()),
      started_(std::chrono::steady_clock::now()),
      ip_version_(configured) {}

// The family of the address in use replaces the configured version; a later call overwrites both
// values.
void ProbeRun::reached(const ProbeAddress& address) {
    endpoint_ = probe_address_text(address);
    ip_version_ = address.is_ipv6() ? IpVersion::ipv6 : IpVersion::ipv4;
}

CheckResult ProbeRun::finish(CheckStatus status, std::string message, std::optional<uint64_t> latency_ms) const {
    return build_check_result_owned(check_id_, kind_, status, std::move(message), observed_at_unix_, started_, latency_ms,
                                    ip_version_, endpoint_, details_);
}

}  // namespace castellavor
