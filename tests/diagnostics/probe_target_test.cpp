/*
 * Checks how the host for a remote probe is picked. The first two tests cover the parts, the rule
 * that tells public targets from local ones and the extraction of a host from a URL; the third
 * runs the whole choice, from the public base URL to the admin base URL and then to a callback
 * that supplies the host's address.
 */
#include "diagnostics/probe_target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace castellavor {
namespace {

struct TargetCase {
    std::string text;
    bool accepted;
};

TEST(ProbeTarget, PublicTargetRule) {
    const TargetCase cases[] = {
        {"", false},
        {"   ", false},
        {"localhost", false},
        {"LocalHost", false},
        {"127.0.0.1", false},
        {"127.8.9.10", false},
        {"10.1.2.3", false},
        {"0.0.0.0", false},
        {"169.254.1.1", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"224.0.0.1", false},
        {"239.255.255.255", false},
        {"::", false},
        {"::1", false},
        {"ff02::1", false},
        {"fc00::1", false},
        {"fd12::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {" 203.0.114.9 ", true},
        {"172.32.0.1", true},
        {"100.64.0.1", true},
        {"0.1.2.3", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"2001:db8::10", true},
        {"fec0::1", true},
        {"1.2.3.4:80", true},
        {"010.1.2.3", true},
        {"status.example.org", true},
    };
    for (const TargetCase& c : cases) EXPECT_EQ(is_public_probe_target(c.text), c.accepted) << "'" << c.text << "'";
}

TEST(ProbeTarget, HostOfBaseUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://user:pw@[2001:db8::10]:8443/status/page", "2001:db8::10"},
        {"  https://Status.Example.org./  ", "Status.Example.org"},
        {"http://127.0.0.1:6060", "127.0.0.1"},
        {"example.net:8080/path", "example.net"},
        {"https://a@b@host.example:1", "host.example"},
        {"[[fe80::1", "fe80::1"},
        {"https://.../", ""},
        {"https:///path", ""},
        {"", ""},
    };
    for (const auto& [url, host] : cases) EXPECT_EQ(probe_host_of_url(url), host) << url;
}

TEST(ProbeTarget, BaseUrlsThenFirstPublicAddress) {
    AppSettings settings;
    int asked = 0;
    // Counts its calls, so the test can show that the address is asked for only when neither URL
    // gives a usable host.
    const PublicAddressSource address = [&]() -> std::optional<std::string> {
        ++asked;
        return "198.51.100.7";
    };

    settings.public_base_url = "https://user@[2001:db8::10]:8443/x";
    settings.admin_base_url = "https://admin.example.org";
    EXPECT_EQ(choose_probe_target(settings, address), "2001:db8::10");

    settings.public_base_url = "http://127.0.0.1:6060";
    EXPECT_EQ(choose_probe_target(settings, address), "admin.example.org");
    // A host the remote resolvers would read as another address is passed over.
    for (const char* number : {"http://010.1.2.3/", "https://0x7f.1:8443", "http://2130706433/"}) {
        settings.public_base_url = number;
        EXPECT_EQ(choose_probe_target(settings, address), "admin.example.org") << number;
    }
    EXPECT_EQ(asked, 0);

    // The defaults (loopback with a port) give way to the host's public address, unchanged.
    settings.admin_base_url = "http://LOCALHOST:6060/admin";
    EXPECT_EQ(choose_probe_target(settings, address), "198.51.100.7");
    EXPECT_EQ(asked, 1);

    // Both URLs are still unusable here, so an address source without an answer and a null source
    // each lead to no target.
    EXPECT_EQ(choose_probe_target(settings, [] { return std::optional<std::string>(); }), std::nullopt);
    EXPECT_EQ(choose_probe_target(settings, nullptr), std::nullopt);
}

}  // namespace
}  // namespace castellavor
