/*
 * Checks how a proxy link and a monitor's check become the JSON client configuration for Xray.
 * Most tests parse a link with profile_of, hand the profile to a builder and compare the resulting
 * JSON, or the refusal text, with an exact expected string. Two tests pin the whole file and one
 * pins the outbounds, while a table covers the stream settings for different transports and
 * securities. Refusals are tested together with their precedence, since a link with several faults
 * must report a particular one. The only state shared between tests is the constant local account.
 */
#include "proxy/client_config.hpp"
#include "proxy/link_text.hpp"
#include "util/base64.hpp"
#include "util/json_text.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

// The password holds double quotes on purpose: the golden files then also show that credentials
// are escaped as JSON strings, not pasted in.
const ProxyAccount kAccount{"run-user", "run \"pass\""};

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. A link that does not parse is therefore recorded as a failure and the
// caller goes on with a default profile, so later mismatches in the same test may only follow from
// that first one.
XrayProfile profile_of(const std::string& link) {
    auto profile = parse_xray_profile(link);
    EXPECT_TRUE(profile) << link << ": " << profile.error();
    return profile.value_or(XrayProfile{});
}

// Gives the refusal text, or "no error" when a configuration was built, so a link that is wrongly
// accepted shows up as a plain string mismatch and error() is not asked of a result that holds a
// value.
std::string config_error(const V2raySimulationCheck& check, const std::string& link) {
    auto config = build_xray_client_config(check, LocalEntryType::socks5, "127.0.0.1", 1080, profile_of(link), kAccount);
    return config ? "no error" : config.error();
}

// The link's values are percent-decoded first: "%2Fws" becomes "/ws", and "h2,%20http/1.1" becomes
// two protocols without the blank. The link has both sni and host, which must not be mixed up: sni
// becomes the TLS serverName, host only the WebSocket Host header.
TEST(ClientConfig, WholeFileForAVlessWebSocketTlsProfileBehindASocksEntry) {
    const auto profile = profile_of("vless://uuid-1@edge.example:443?type=ws&security=tls&path=%2Fws&host=cdn.example"
                                    "&sni=sni.example&fp=chrome&alpn=h2,%20http/1.1&flow=xtls-rprx-vision");
    // Left at its defaults, so the server address and port have to come from the link.
    V2raySimulationCheck check;
    auto config = build_xray_client_config(check, LocalEntryType::socks5, "127.0.0.1", 1080, profile, kAccount);
    ASSERT_TRUE(config) << config.error();
    // The comparison is byte for byte: two-space indentation, keys in alphabetical order and no
    // newline after the last brace are all part of what is expected.
    EXPECT_EQ(xray_config_file_text(*config), R"golden({
  "inbounds": [
    {
      "listen": "127.0.0.1",
      "port": 1080,
      "protocol": "socks",
      "settings": {
        "accounts": [
          {
            "pass": "run \"pass\"",
            "user": "run-user"
          }
        ],
        "auth": "password",
        "udp": false
      },
      "sniffing": {
        "destOverride": [
          "http",
          "tls"
        ],
        "enabled": true
      },
      "tag": "local-in"
    }
  ],
  "log": {
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "edge.example",
            "port": 443,
            "users": [
              {
                "encryption": "none",
                "flow": "xtls-rprx-vision",
                "id": "uuid-1"
              }
            ]
          }
        ]
      },
      "streamSettings": {
        "network": "ws",
        "security": "tls",
        "tlsSettings": {
          "alpn": [
            "h2",
            "http/1.1"
          ],
          "fingerprint": "chrome",
          "serverName": "sni.example"
        },
        "wsSettings": {
          "headers": {
            "Host": "cdn.example"
          },
          "path": "/ws"
        }
      },
      "tag": "proxy-out"
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "inboundTag": [
          "local-in"
        ],
        "outboundTag": "proxy-out",
        "type": "field"
      }
    ]
  }
})golden");
}

TEST(ClientConfig, WholeFileForShadowsocksBehindAnHttpsEntryWithTheMonitorsServer) {
    V2raySimulationCheck check;
    check.server_host = "override.example";
    check.server_port = 8443;
    // The blanks around the name must be gone in the TLS settings. Shadowsocks has security "none"
    // here and shows no server name, so only the vmess part below can prove it.
    check.server_name = " named.example ";
    auto config = build_xray_client_config(check, LocalEntryType::https, "::1", 1081,
                                           profile_of("ss://aes-256-gcm:secret@ss.example:8388"), kAccount);
    ASSERT_TRUE(config) << config.error();
    // An https entry is written as an "http" inbound. Its settings hold the accounts alone,
    // without the "auth" and "udp" keys of a socks entry.
    EXPECT_EQ(xray_config_file_text(*config), R"golden({
  "inbounds": [
    {
      "listen": "::1",
      "port": 1081,
      "protocol": "http",
      "settings": {
        "accounts": [
          {
            "pass": "run \"pass\"",
            "user": "run-user"
          }
        ]
      },
      "sniffing": {
        "destOverride": [
          "http",
          "tls"
        ],
        "enabled": true
      },
      "tag": "local-in"
    }
  ],
  "log": {
    "loglevel": "warning"
  },
  "outbounds": [
    {
      "protocol": "shadowsocks",
      "settings": {
        "servers": [
          {
            "address": "override.example",
            "method": "aes-256-gcm",
            "password": "secret",
            "port": 8443
          }
        ]
      },
      "streamSettings": {
        "network": "tcp",
        "security": "none",
        "tcpSettings": {
          "header": {
            "type": "none"
          }
        }
      },
      "tag": "proxy-out"
    }
  ],
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "inboundTag": [
          "local-in"
        ],
        "outboundTag": "proxy-out",
        "type": "field"
      }
    ]
  }
})golden");

    // The TLS server name comes from the monitor, whatever the link says; the server from the monitor too.
    const auto vmess = profile_of("vmess://" + encode_base64(R"({"add":"vm.example","port":443,"id":"vid","aid":4,)"
                                                             R"("net":"tcp","tls":"tls","host":"vh.example"})"));
    auto with_vmess = build_xray_client_config(check, LocalEntryType::http, "127.0.0.1", 1081, vmess, kAccount);
    ASSERT_TRUE(with_vmess) << with_vmess.error();
    // Only the outbounds are compared, since the rest of the file is pinned above. The link's
    // "aid" of 4 appears as the number alterId, and the user's security is "auto" although the
    // link names none.
    EXPECT_EQ(json_compact((*with_vmess)["outbounds"]), R"golden([{"protocol":"vmess","settings":{"vnext":[{"address":"override.example","port":8443,"users":[{"alterId":4,"id":"vid","security":"auto"}]}]},"streamSettings":{"network":"tcp","security":"tls","tcpSettings":{"header":{"type":"none"}},"tlsSettings":{"serverName":"named.example"}},"tag":"proxy-out"}])golden");
}

TEST(ClientConfig, StreamSettingsForEachNetworkAndSecurity) {
    // Each pair is a link and its stream settings. Transport names are trimmed and lowercased ("
    // WS " gives "ws"), and xhttp and splithttp both come out as httpupgrade. A WebSocket path
    // defaults to "/", and grpc takes the path when there is no serviceName. Blank values are
    // dropped instead of written empty: a pbk of one blank gives no key, and the alpn list ", ,"
    // leaves tlsSettings as {}. Without a security parameter vless gets "none" but trojan gets
    // "tls".
    const std::pair<std::string, std::string> cases[] = {
        {"vless://u@h:1?type=tcp&headerType=http&host=a.example,%20b.example",
         R"golden({
  "network": "tcp",
  "security": "none",
  "tcpSettings": {
    "header": {
      "request": {
        "headers": {
          "Host": [
            "a.example",
            "b.example"
          ]
        },
        "path": []
      },
      "type": "http"
    }
  }
})golden"},
        {"vless://u@h:1?type=%20WS%20",
         R"golden({
  "network": "ws",
  "security": "none",
  "wsSettings": {
    "path": "/"
  }
})golden"},
        {"vless://u@h:1?type=grpc&serviceName=svc&host=%20auth.example%20&mode=Multi",
         R"golden({
  "grpcSettings": {
    "authority": "auth.example",
    "multiMode": true,
    "serviceName": "svc"
  },
  "network": "grpc",
  "security": "none"
})golden"},
        {"vless://u@h:1?type=grpc&path=/p&mode=gun",
         R"golden({
  "grpcSettings": {
    "multiMode": false,
    "serviceName": "/p"
  },
  "network": "grpc",
  "security": "none"
})golden"},
        {"vless://u@h:1?type=xhttp&host=x.example&path=%20/up%20",
         R"golden({
  "httpupgradeSettings": {
    "host": "x.example",
    "path": "/up"
  },
  "network": "httpupgrade",
  "security": "none"
})golden"},
        {"vless://u@h:1?type=splithttp",
         R"golden({
  "httpupgradeSettings": {},
  "network": "httpupgrade",
  "security": "none"
})golden"},
        {"vless://u@h:1?security=reality&pbk=%20&sid=ab&spx=/s&fp=firefox&sni=r.example",
         R"golden({
  "network": "tcp",
  "realitySettings": {
    "fingerprint": "firefox",
    "serverName": "r.example",
    "shortId": "ab",
    "spiderX": "/s"
  },
  "security": "reality",
  "tcpSettings": {
    "header": {
      "type": "none"
    }
  }
})golden"},
        {"vless://u@h:1?security=tls&alpn=,%20,",
         R"golden({
  "network": "tcp",
  "security": "tls",
  "tcpSettings": {
    "header": {
      "type": "none"
    }
  },
  "tlsSettings": {}
})golden"},
        {"trojan://pw@h:1",
         R"golden({
  "network": "tcp",
  "security": "tls",
  "tcpSettings": {
    "header": {
      "type": "none"
    }
  },
  "tlsSettings": {}
})golden"}
    };
    for (const auto& [link, expected] : cases) {
        const auto profile = profile_of(link);
        // The server name is the caller's choice: sni first, then host if sni is blank. The cases
        // that have a host but no sni use security "none", so the fallback does not show in their
        // expected text.
        auto stream = build_xray_stream_settings(profile, first_nonblank_text(profile.sni, profile.host));
        // A refused link ends the whole test here, as there is no value to print; a mere
        // difference in text lets the remaining cases run.
        ASSERT_TRUE(stream) << link << ": " << stream.error();
        EXPECT_EQ(json_pretty(*stream), expected) << link;
    }
}

TEST(ClientConfig, RefusalsAndTheirOrder) {
    V2raySimulationCheck check;
    // Several links have two faults to fix the order of the checks: a blank id is reported before
    // the network h2, the network quic before the security xtls, and a missing shadowsocks method
    // before its password. Messages name the network or security in lowercase however the link
    // wrote it. The parser has to accept all of these links, because the refusal is expected from
    // the builder.
    const std::pair<std::string, std::string> cases[] = {
        {"vless://u@h:1?type=h2", "embedded local Xray does not support the imported transport network h2"},
        {"vless://u@h:1?type=QUIC&security=xtls", "embedded local Xray does not support the imported transport network quic"},
        {"vless://u@h:1?type=kcp", "embedded local Xray does not support the imported transport network kcp"},
        {"vless://u@h:1?security=XTLS", "embedded local Xray does not support imported stream security xtls"},
        {"vless://%20@h:1?type=h2", "embedded local Xray profile is missing vless id"},
        {"trojan://+@h:1", "embedded local Xray profile is missing trojan password"},
        {"ss://:@h:1", "embedded local Xray profile is missing shadowsocks method"},
        {"ss://m:@h:1", "embedded local Xray profile is missing shadowsocks password"},
    };
    for (const auto& [link, expected] : cases) EXPECT_EQ(config_error(check, link), expected) << link;

    XrayProfile vmess_without_id = profile_of("vmess://" + encode_base64(R"({"add":"a","port":1,"id":"x"})"));
    // Blanked after parsing, so the case tests the builder's own check and does not depend on what
    // the parser does with a blank id.
    vmess_without_id.id = " ";
    EXPECT_EQ(build_xray_client_config(check, LocalEntryType::socks5, "h", 1, vmess_without_id, kAccount).error(),
              "embedded local Xray profile is missing vmess id");
    // The copy keeps the blank id, yet the message must be about the kind: an unsupported kind is
    // refused without complaining of the missing id.
    XrayProfile other = vmess_without_id;
    other.kind = ProxyType::other_v2ray;
    EXPECT_EQ(build_xray_client_config(check, LocalEntryType::socks5, "h", 1, other, kAccount).error(),
              "embedded local Xray does not support other_v2ray profiles");
}

TEST(ClientConfig, UserFieldsAndSmallHelpers) {
    V2raySimulationCheck check;
    auto blank_flow = build_xray_client_config(check, LocalEntryType::socks5, "h", 1, profile_of("vless://u@h:2?flow=%20&encryption=x"), kAccount);
    ASSERT_TRUE(blank_flow);
    // A flow of one blank leaves the key out altogether, while the link's encryption "x" replaces
    // the "none" written when a link gives no encryption.
    EXPECT_EQ(json_compact((*blank_flow)["outbounds"][0]["settings"]["vnext"][0]["users"][0]),
              R"({"encryption":"x","id":"u"})");
    // With neither host nor path the http header is its type alone; the "request" object with an
    // empty path list, as in the table above, appears once there is a host.
    auto tcp_plain = build_xray_stream_settings(profile_of("vless://u@h:2?headerType=http"), std::nullopt);
    EXPECT_EQ(json_compact(*tcp_plain), R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http"}}})");
    // Items are trimmed before the empty ones are dropped, and the order is kept: " a, ,b ,,"
    // yields "a" and "b".
    EXPECT_EQ(split_comma_list(" a, ,b ,,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(split_comma_list("").empty());
    // The value comes back trimmed, so callers need not trim it again; the second argument is used
    // as the end of the error message.
    EXPECT_EQ(require_profile_field(std::string(" v "), "x").value(), "v");
    EXPECT_EQ(require_profile_field(std::nullopt, "label x").error(), "embedded local Xray profile is missing label x");
}

}  // namespace
}  // namespace castellavor
