#include "model/check_secrets.hpp"
#include "views/monitor_edit_data.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace castellavor {
namespace {

using testing::contains;

nlohmann::json edit_value(const std::string& check_json) {
    const std::optional<std::string> text = monitor_edit_json(check_json);
    EXPECT_TRUE(text.has_value()) << check_json;
    return nlohmann::json::parse(text.value_or("null"));
}

TEST(MonitorEditData, FtpPasswordBecomesNullAndTheRestStays) {
    const nlohmann::json value =
        edit_value(R"({"kind":"ftp","id":"f1","target":"files.example.com","username":"demo","password":"pw-1"})");
    EXPECT_EQ(value["kind"], "ftp");
    EXPECT_EQ(value["id"], "f1");
    EXPECT_EQ(value["target"], "files.example.com");
    EXPECT_EQ(value["username"], "demo");
    EXPECT_TRUE(value["password"].is_null());
}

TEST(MonitorEditData, TunnelKeysPasswordsAndTunnelKeyAreMasked) {
    const nlohmann::json value = edit_value(
        R"({"kind":"tunnel","id":"t","protocol":"wireguard","outer_remote":"198.51.100.2","tunnel_key":"0x2a",)"
        R"("wireguard_private_key":"cHJpdg==","wireguard_peer_public_key":"cHVi","wireguard_preshared_key":"c2hy",)"
        R"("ssh_username":"root","ssh_password":"sp","ssh_private_key":"-----BEGIN KEY-----\nabc"})");
    for (const char* member :
         {"tunnel_key", "wireguard_private_key", "wireguard_preshared_key", "ssh_password", "ssh_private_key"})
        EXPECT_TRUE(value[member].is_null()) << member;
    EXPECT_EQ(value["wireguard_peer_public_key"], "cHVi");  // a public key is no secret
    EXPECT_EQ(value["ssh_username"], "root");
    EXPECT_EQ(value["outer_remote"], "198.51.100.2");
}

TEST(MonitorEditData, ProxyPasswordImportAndUrlCredentialsAreMasked) {
    const nlohmann::json value = edit_value(
        R"({"kind":"v2ray","id":"p","proxy_type":"socks5","local_entry_type":"socks5","proxy_host":"127.0.0.1",)"
        R"("proxy_port":1080,"username":"u","password":"proxy-pw","profile_import":"vless://uuid@h:443",)"
        R"("test_url":"https://tu:tp@probe.example.com:8443/generate_204?x=a@b"})");
    EXPECT_TRUE(value["password"].is_null());
    EXPECT_TRUE(value["profile_import"].is_null());
    EXPECT_EQ(value["test_url"], "https://probe.example.com:8443/generate_204?x=a@b");
    EXPECT_EQ(value["username"], "u");
}

TEST(MonitorEditData, HeaderValuesAreMaskedAndTheirNamesKept) {
    const nlohmann::json value = edit_value(
        R"({"kind":"https","id":"w","host":"example.com","headers":{"Authorization":"Bearer t0k","X-A":"1"}})");
    ASSERT_TRUE(value["headers"].is_object());
    EXPECT_EQ(value["headers"].size(), 2u);
    EXPECT_EQ(value["headers"]["Authorization"], "");
    EXPECT_EQ(value["headers"]["X-A"], "");
    EXPECT_EQ(value["host"], "example.com");
}

TEST(MonitorEditData, ArrayFormReadsAndComesBackMaskedAsAnObject) {
    const nlohmann::json value = edit_value(R"(["ftp","f2",60,"h",21,"any",3000,"u","array-pw"])");
    EXPECT_EQ(value["id"], "f2");
    EXPECT_TRUE(value["password"].is_null());
}

TEST(MonitorEditData, UnreadableDefinitionGivesNothing) {
    EXPECT_FALSE(monitor_edit_json(R"({"kind":"ftp","id":"x","password":"raw-pw")"));
    EXPECT_FALSE(monitor_edit_json(R"({"kind":"ping","id":"x"})"));
    EXPECT_FALSE(monitor_edit_json(""));
}

TEST(MonitorEditData, UrlCredentialsAreStrippedFromATextThatIsAUrl) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"https://user:pass@host/path", "https://host/path"},
        {"socks5://only-user@10.0.0.1:1080", "socks5://10.0.0.1:1080"},
        {"see http://a:b@x.test", "see http://a:b@x.test"},  // only a text that is a URL
        {"ftp://c@y.test/z@q", "ftp://y.test/z@q"},
        {"https://host/path?mail=a@b.test", "https://host/path?mail=a@b.test"},
        {"plain user@host text", "plain user@host text"},
        {"://x@y", "://x@y"},
    };
    for (const auto& item : cases)
        EXPECT_EQ(url_without_userinfo(item.text).value_or(item.text), item.expected) << item.text;
}

TEST(MonitorEditData, TheMaskedMembersAreTheCredentialMembers) {
    for (const char* name : {"password", "ssh_password", "ssh_private_key", "wireguard_private_key",
                             "wireguard_preshared_key", "profile_import", "tunnel_key"})
        EXPECT_TRUE(is_secret_check_member(name)) << name;
    for (const char* name : {"username", "wireguard_peer_public_key", "headers", "test_url"})
        EXPECT_FALSE(is_secret_check_member(name)) << name;
    EXPECT_FALSE(contains(monitor_edit_json(R"({"kind":"ftp","id":"a","target":"h","password":"zz-secret"})").value(),
                          "zz-secret"));
}

}  // namespace
}  // namespace castellavor
