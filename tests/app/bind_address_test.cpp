/*
 * Checks the text handling of listen addresses and panel URLs through tables of input and expected
 * result. Reading a port or host is lenient and falls back to a default, while the test for a
 * bindable address is strict, so the same text can pass one and fail the other.
 */
#include "app/bind_address.hpp"
#include "util/url_coding.hpp"

#include <gtest/gtest.h>

namespace castellavor {
namespace {

TEST(BindAddress, Port) {
    // Without a colon the whole text is the port. An empty port, one above 65535, a trailing blank
    // or a minus sign gives 6060, but 0 is returned as it stands.
    const std::vector<std::pair<std::string, uint16_t>> cases = {
        {"0.0.0.0:8080", 8080}, {"[::1]:9000", 9000}, {"8080", 8080},   {"0.0.0.0:+80", 80},
        {"0.0.0.0:", 6060},     {"0.0.0.0:70000", 6060}, {"0.0.0.0:8080 ", 6060}, {"h:0", 0},
        {"h:-1", 6060},         {"h:+", 6060},
    };
    for (const auto& [address, port] : cases) EXPECT_EQ(bind_port(address), port) << address;
}

TEST(BindAddress, Host) {
    // The last colon splits, so "a:b:c" gives "a:b"; with nothing before it, as in ":6060", the
    // text stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.0.0.0:6060", "0.0.0.0"}, {"  [::1]:6060 ", "[::1]"}, {"localhost", "localhost"}, {"", "0.0.0.0"},
        {"   ", "0.0.0.0"},          {"a:b:c", "a:b"},          {":6060", ":6060"},
    };
    for (const auto& [address, host] : cases) EXPECT_EQ(bind_host(address), host) << address;
}

TEST(BindAddress, ListenAddressesTheListenerCanBind) {
    // A name whose last label is digits is looked up as a name; only every label a number reads as one.
    for (const char* address : {"0.0.0.0:6060", "[::]:7070", "[::1]:1", "127.0.0.1:65535", "localhost:8080",
                                "panel-1.example.org:443", "panel.123:80"})
        EXPECT_TRUE(is_listen_address(address)) << address;
    // Port 0 and "+80" are refused here although bind_port reads both.
    for (const char* address : {"garbage", "0.0.0.0", "0.0.0.0:0", "0.0.0.0:70000", "0.0.0.0:+80", ":6060",
                                "[nowhere]:6060", "two words:80", "-h:80", "0.0.0.0:80 ", "javascript:alert(1)",
                                "0177.0.0.1:6060", "010.1.1.1:80", "2130706433:80", "0x7f.1:80"})
        EXPECT_FALSE(is_listen_address(address)) << address;
}

// What an earlier version stored with a host that reads as a number is the address the listener
// read; anything else is not read again.
TEST(BindAddress, ListenAddressAsTheListenerReadsIt) {
    // A leading zero makes a label octal: 0177 is 64 + 56 + 7 = 127.
    EXPECT_EQ(listen_address_as_read("0177.0.0.1:6060"), "127.0.0.1:6060");
    EXPECT_EQ(listen_address_as_read(" 012.1.0.1:80"), "10.1.0.1:80");
    // A single number is the whole 32-bit address: 127 × 16777216 + 1 = 2130706433.
    EXPECT_EQ(listen_address_as_read("2130706433:7070"), "127.0.0.1:7070");
    for (const char* other : {"127.0.0.1:6060", "[::1]:6060", "panel.example:80", "panel.123:80", "", "0177.0.0.1"})
        EXPECT_EQ(listen_address_as_read(other), std::nullopt) << other;
}

TEST(BindAddress, ReplaceUrlPort) {
    // Text without a scheme or host is left alone. "abc" is no port, so :7070 is added after it
    // instead of replacing it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1:6060/admin", "http://127.0.0.1:7070/admin"},
        {"http://127.0.0.1:6060/", "http://127.0.0.1:7070/"},
        {"https://[::1]/x?y=1", "https://[::1]:7070/x?y=1"},
        {"https://10.1.2.3", "https://10.1.2.3:7070"},
        {"10.1.2.3/admin", "10.1.2.3/admin"},
        {"http://host:abc/x", "http://host:abc:7070/x"},
        {"  ", ""},
        {"http:///path", "http:///path"},
        {"https://user@h:1#f", "https://user@h:7070#f"},
    };
    for (const auto& [url, replaced] : cases) EXPECT_EQ(replace_url_port(url, 7070), replaced) << url;
}

TEST(BindAddress, AppendQueryParamEncodesTheValue) {
    EXPECT_EQ(append_query_param("/admin", "flash", "port changed"), "/admin?flash=port+changed");
    EXPECT_EQ(append_query_param("/admin?lang=en", "flash", "port changed"), "/admin?lang=en&flash=port+changed");
    // An unencoded "&" or "=" would split the value into a second parameter.
    EXPECT_EQ(append_query_param("/a", "v", "a&b=c"), "/a?v=a%26b%3Dc");
    EXPECT_EQ(form_url_encode("Az09-._~ /\xD8\xB3"), "Az09-._~+%2F%D8%B3");
}

}  // namespace
}  // namespace castellavor
