#pragma once

// The proxy-backed probe: one real HTTP(S) request by curl through a proxy entry (the proxy
// itself, or a V2Ray-family client's local entry, started on demand as the embedded client),
// judged by its status and body.

#include "model/check_result.hpp"
#include "model/proxy_check.hpp"
#include "proxy/embedded_client.hpp"
#include "probes/probe_run.hpp"
#include "util/process.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Written by curl after the body; the last one in the output counts, so a body that holds
// the marker cannot fake a status.
inline constexpr std::string_view kProxyStatusMarker = "\n__CASTELLAVOR_PROXY_STATUS__:";

// Finishes a proxy simulation check started in `run` (details so far included). `entry` is
// socks5, http or https; `success_message` the message of an up result. Never fails.
CheckResult run_proxy_backed_simulation(const V2raySimulationCheck& check, ProbeRun& run, LocalEntryType entry,
                                        std::string_view success_message, const EmbeddedClientPlaces& places);

// The messages of an entry that cannot be resolved or reached, for the endpoint text and error.
std::string describe_entry_resolve_failure(ProxyType type, LocalEntryType entry, std::string_view endpoint,
                                           std::string_view error);
std::string describe_entry_connect_failure(ProxyType type, LocalEntryType entry, std::string_view endpoint,
                                           std::string_view error);

// "localhost" in any case, 127.x.y.z or ::1, after trimming blanks and then brackets.
bool is_loopback_entry_host(std::string_view host);

// The account a check names for its entry: its user name with its password (empty when unset);
// nothing without a user name.
std::optional<ProxyAccount> check_proxy_account(const V2raySimulationCheck& check);

// What curl is given: its arguments (fixed options) and the configuration it reads on standard
// input: the entry, with an account (the check's, or the embedded client's of the run) the
// account, and the test URL.
struct ProxyCurlRequest {
    ArgList args;
    std::string stdin_config;
};
ProxyCurlRequest build_proxy_curl_request(const V2raySimulationCheck& check, LocalEntryType entry,
                                          const std::string& entry_host, uint16_t entry_port,
                                          const std::string& test_url, const std::optional<ProxyAccount>& account);

// Whole seconds, rounded up, at least 1.
uint64_t proxy_curl_seconds(uint64_t timeout_ms);

}  // namespace castellavor
