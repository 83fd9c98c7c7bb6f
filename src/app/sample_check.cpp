/*
 * Builds a ready-made check definition as JSON text for a requested kind, either returned or
 * printed to standard output. Each example is a fixed object built afresh on each call, and its
 * key order in the source doesn't matter, because nlohmann::json sorts object keys by default.
 */
#include "app/sample_check.hpp"

#include "model/default_checks.hpp"
#include "util/json_text.hpp"

#include <iostream>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

const std::string kPlaceholderHost(kExampleProxyServerHost);
// Being a std::string, it can be joined to a literal with + in the proxy example's `test_url`.
const std::string kSearchEngineHost(kExampleWebHost);

nlohmann::json tcp_example() {
    return {{"id", "tcp-443"}, {"ip_version", "ipv4"}, {"kind", "tcp"}, {"port", 443}, {"target", kPlaceholderHost}};
}

nlohmann::json dns_example() {
    return {{"expect_answers_min", 1}, {"id", "cloudflare-dns"}, {"ip_version", "ipv4"}, {"kind", "dns"},
            {"record_name", std::string(kExampleRecordName)}, {"record_type", "a"}, {"server", "1.1.1.1"}};
}

nlohmann::json https_example() {
    return {{"expected_status", {200, 301, 302}}, {"host", kSearchEngineHost}, {"id", "google-https"},
            {"ip_version", "ipv4"}, {"kind", "https"}, {"path", "/"}};
}

// `expected_status` and `test_url` go together: a generate_204 path answers 204, so changing one
// means changing the other.
nlohmann::json proxy_simulation_example() {
    return {{"expected_status", {204}},
            {"id", "vless-local-entry-example"},
            {"ip_version", "ipv4"},
            {"kind", "v2ray"},
            {"local_entry_type", "socks5"},
            {"proxy_host", "127.0.0.1"},
            {"proxy_port", 1080},
            {"proxy_type", "vless"},
            {"server_host", kPlaceholderHost},
            {"server_name", kPlaceholderHost},
            {"server_port", 443},
            {"test_url", "https://" + kSearchEngineHost + "/generate_204"},
            {"timeout_ms", 4000},
            {"transport", "tcp+tls"}};
}

}  // namespace

// Matching is exact and case-sensitive, and no kind is refused: "https", "TCP", an unknown word
// and no kind at all give the HTTPS example. Both v2ray names give the same text, whose own `kind`
// is "v2ray".
std::string sample_check_text(const std::optional<std::string>& kind) {
    const std::string name = kind.value_or("");
    if (name == "v2ray" || name == "v2ray_simulation") return json_pretty(proxy_simulation_example());
    if (name == "dns") return json_pretty(dns_example());
    if (name == "tcp") return json_pretty(tcp_example());
    return json_pretty(https_example());
}

void run_sample_check(const std::optional<std::string>& kind) { std::cout << sample_check_text(kind) << "\n"; }

}  // namespace castellavor
