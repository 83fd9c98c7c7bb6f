#include "model/default_checks.hpp"

#include "model/check_definition.hpp"
#include "storage/checks_table.hpp"
#include "util/clock.hpp"

#include <array>

namespace castellavor {
namespace {

struct Seed {
    std::string label;
    bool enabled;
    bool public_visible;
    std::string definition;
};

std::array<Seed, 3> default_seeds() {
    const std::string web(kExampleWebHost);
    const std::string proxy_server(kExampleProxyServerHost);
    return {{
        {"Google HTTPS", true, true,
         R"({"kind":"https","id":"google-https","host":")" + web +
             R"(","ip_version":"ipv4","path":"/","expected_status":[200,301,302]})"},
        {"Cloudflare DNS", true, true,
         R"({"kind":"dns","id":"cloudflare-dns","server":"1.1.1.1","ip_version":"ipv4","record_name":")" +
             std::string(kExampleRecordName) + R"(","record_type":"a","expect_answers_min":1})"},
        {"Premium V2Ray Example", false, false,
         R"({"kind":"v2ray","id":"vless-local-entry-example","proxy_type":"vless","local_entry_type":"socks5",)"
         R"("proxy_host":"127.0.0.1","proxy_port":1080,"server_host":")" +
             proxy_server + R"(","server_port":443,"server_name":")" + proxy_server +
             R"(","transport":"tcp+tls","test_url":"https://)" + web +
             R"(/generate_204","expected_status":[204],"ip_version":"ipv4","timeout_ms":4000})"},
    }};
}

}  // namespace

Status seed_default_checks(const std::string& database_path) {
    for (const Seed& seed : default_seeds()) {
        auto definition = parse_check_definition(seed.definition);
        if (!definition) return fail("failed to seed default check: " + definition.error());
        StoredCheck row;
        row.check_id = check_id(*definition);
        row.label = seed.label;
        row.kind = std::string(check_kind_name(*definition));
        row.enabled = seed.enabled;
        row.public_visible = seed.public_visible;
        row.group_logo_shape = "rounded";
        row.check_json = seed.definition;
        row.created_at_unix = unix_now();
        row.updated_at_unix = unix_now();
        if (auto written = upsert_check(database_path, row); !written) return written;
    }
    return ok();
}

}  // namespace castellavor
