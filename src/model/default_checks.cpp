/*
 * Builds three ready-made monitor entries as JSON text, splicing the example host and record names
 * into raw string pieces.
 */
#include "model/default_checks.hpp"

namespace castellavor {

std::array<DefaultCheck, 3> default_checks() {
    // The constants are string views, which the + operator cannot join with literals, so they are
    // copied to std::string first. Their text goes into the JSON unescaped, so it must hold no
    // quotation mark or backslash.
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

}  // namespace castellavor
