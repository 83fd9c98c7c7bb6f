/*
 * Checks what the host knows about its own addresses: which count as public, which are listed for
 * its interfaces, and where the kernel delivers a packet for a given address. The first test is a
 * plain table. The others build interfaces in a fresh network namespace and pass the code the
 * commands to run, so the real ip tool answers for that namespace while a small script can take
 * the place of hostname. Interfaces and addresses must be set up before the code under test is
 * asked.
 */
#include "network_controls/host_addresses.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::NetworkNamespace;
using testing::TempDir;

struct PublicCase {
    const char* text;
    bool is_public;
};

TEST(PublicIpAddress, RangesAndForms) {
    const std::vector<PublicCase> cases = {
        {"8.8.8.8", true},
        {"203.0.113.7", false},
        {"0.0.0.0", false},
        {"0.0.0.1", true},
        {"255.255.255.255", false},
        {"255.255.255.254", true},
        {"10.0.0.0", false},
        {"10.255.255.255", false},
        {"11.0.0.0", true},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"169.255.0.1", true},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.168.1.1", false},
        {"192.169.0.1", true},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"198.17.255.255", true},
        {"198.18.0.0", false},
        {"198.19.255.255", false},
        {"198.20.0.0", true},
        {"192.0.2.1", false},
        {"192.0.3.1", true},
        {"198.51.100.9", false},
        {"224.0.0.1", false},
        {"239.255.255.255", false},
        {"240.0.0.1", true},
        {"::", false},
        {"::1", false},
        {"::2", true},
        {"ff02::1", false},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", true},
        {"fc00::1", false},
        {"fd00::1", false},
        {"fe00::1", true},
        {"2001:db8::1", false},
        {"2001:db8:ffff::1", false},
        {"2001:db9::1", true},
        {"2a00:1450:4001::1", true},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", true},
        {" 8.8.8.8", false},
        {"8.8.8.8 ", false},
        {"8.8.8.8/32", false},
        {"[2001:db9::1]", false},
        {"fe80::1%eth0", false},
        {"8.8.8", false},
        {"08.8.8.8", false},
        {"256.1.1.1", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_public_ip_address(text), expected) << text;
    // The view is eight bytes long, with a NUL after the seven of the address. A parser that took
    // the data for a C string would stop there and accept it, so the length has to be respected.
    EXPECT_FALSE(is_public_ip_address(std::string_view("8.8.8.8\0", 8)));
}

// ip with its arguments run inside the namespace.
HostAddressTools tools_in(const NetworkNamespace& ns, std::string hostname_program = "hostname") {
    HostAddressTools tools;
    tools.ip_command = ns.wrap("ip", {});
    // The first element of a command is the program to start, so it is put before the arguments
    // that wrap() returned.
    tools.ip_command.insert(tools.ip_command.begin(), "ip");
    // The hostname program is not wrapped and so runs outside the namespace; tests name a script
    // or a path that does not exist to keep the real host's addresses out.
    tools.hostname_command = {std::move(hostname_program)};
    return tools;
}

void run_in(const NetworkNamespace& ns, const std::vector<std::string>& args) {
    const ProcessOutcome outcome = ns.run("ip", args);
    // A fatal assertion in a helper leaves the helper but not the test that called it, so the test
    // goes on with the setup incomplete and fails further down too.
    ASSERT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
}

TEST(HostAddresses, GlobalAddressesOfInterfacesThatAreUp) {
    NetworkNamespace ns;
    // Interfaces made in pairs need no hardware. The hv pair is brought up below; the hd pair
    // never is, which makes its address one that must not be listed.
    run_in(ns, {"link", "add", "hv0", "type", "veth", "peer", "name", "hv1"});
    run_in(ns, {"link", "add", "hd0", "type", "veth", "peer", "name", "hd1"});
    for (const auto& [address, device] : std::vector<std::pair<std::string, std::string>>{
             {"8.8.8.8/32", "hv0"},
             {"203.0.113.7/24", "hv0"},
             {"10.0.0.5/24", "hv0"},
             {"10.0.0.5/16", "hv0"},  // the same address again on the same interface
             {"10.0.0.5/24", "hv1"},
             {"9.9.9.9/32", "hd0"},  // stays down
         })
        run_in(ns, {"addr", "add", address, "dev", device});
    // nodad skips duplicate address detection. Without it a new IPv6 address stays tentative for a
    // moment, and the result would depend on timing.
    run_in(ns, {"-6", "addr", "add", "2001:db8::5/64", "dev", "hv1", "nodad"});
    run_in(ns, {"-6", "addr", "add", "2a00:1450::1/64", "dev", "hv1", "nodad"});
    run_in(ns, {"link", "set", "hv0", "up"});
    run_in(ns, {"link", "set", "hv1", "up"});

    const std::vector<HostAddressEntry> expected = {
        {"hv0", "8.8.8.8", "inet", true},
        {"hv1", "2a00:1450::1", "inet6", true},
        {"hv0", "10.0.0.5", "inet", false},
        {"hv0", "203.0.113.7", "inet", false},
        {"hv1", "10.0.0.5", "inet", false},
        {"hv1", "2001:db8::5", "inet6", false},
    };
    // With a hostname program that does not exist, the entries can only have come from ip.
    EXPECT_EQ(list_public_host_addresses(tools_in(ns, "/nonexistent/hostname")), expected);
}

TEST(HostAddresses, HostnameFallbackWhenIpListsNoGlobalAddress) {
    NetworkNamespace ns;  // loopback only
    TempDir dir;
    const std::string stand_in = dir.file("hostname");
    // The script answers only when called with the single argument -I. Its output has leading,
    // doubled and trailing blanks and one repeated address, so splitting and removing duplicates
    // are both exercised.
    testing::write_executable_file(stand_in, "#!/bin/sh\n[ \"$#\" -eq 1 ] && [ \"$1\" = -I ] || exit 3\n"
                                             "echo ' 10.0.0.5 2001:db8::1  10.0.0.5 8.8.4.4 '\n");
    // Four words become three entries. hostname names no interface, so "auto" stands in that
    // field; the family follows from the form of the address, and the public one moves to the
    // front although it was printed last.
    const std::vector<HostAddressEntry> expected = {
        {"auto", "8.8.4.4", "inet", true},
        {"auto", "10.0.0.5", "inet", false},
        {"auto", "2001:db8::1", "inet6", false},
    };
    EXPECT_EQ(list_public_host_addresses(tools_in(ns, stand_in)), expected);

    // ip failing altogether leads to the fall-back too.
    HostAddressTools broken_ip{{"/nonexistent/ip"}, {stand_in}};
    EXPECT_EQ(list_public_host_addresses(broken_ip), expected);

    const std::string failing = dir.file("hostname-failing");
    // Prints a usable address but exits with 1. The exit status decides: the output is dropped.
    testing::write_executable_file(failing, "#!/bin/sh\necho 8.8.8.8\nexit 1\n");
    EXPECT_TRUE(list_public_host_addresses(tools_in(ns, failing)).empty());
    // With neither program available the result is an empty list, not an error.
    EXPECT_TRUE(list_public_host_addresses({{"/nonexistent/ip"}, {"/nonexistent/hostname"}}).empty());
}

// Where the kernel sends what is sent to an address, as the probes that may not reach this host
// ask it: a prefix held on lo and the networks' broadcasts count as this host's; multicast and
// broadcast addresses, loopback and unspecified ones need no question; no route means elsewhere.
TEST(KernelDelivery, WhatReachesThisHost) {
    NetworkNamespace ns;
    run_in(ns, {"link", "add", "kd0", "type", "veth", "peer", "name", "kd1"});
    run_in(ns, {"addr", "add", "10.5.0.1/24", "dev", "kd0"});
    run_in(ns, {"addr", "add", "10.88.1.1/24", "dev", "lo"});
    run_in(ns, {"link", "set", "kd0", "up"});
    // The peer has to be up as well, or kd0 has no carrier.
    run_in(ns, {"link", "set", "kd1", "up"});
    const std::vector<std::pair<std::string, KernelDelivery>> cases = {
        {"10.5.0.2", KernelDelivery::elsewhere},
        {"8.8.8.8", KernelDelivery::elsewhere},  // no route at all
        {"10.5.0.1", KernelDelivery::this_host},
        {"10.88.1.77", KernelDelivery::this_host},
        {"::ffff:10.88.1.77", KernelDelivery::this_host},
        {"127.0.0.5", KernelDelivery::this_host},
        {"::1", KernelDelivery::this_host},
        {"0.0.0.0", KernelDelivery::this_host},
        {"::", KernelDelivery::this_host},
        {"10.5.0.255", KernelDelivery::broadcast},
        {"255.255.255.255", KernelDelivery::broadcast},
        {"224.0.0.1", KernelDelivery::multicast},
        {"ff02::1", KernelDelivery::multicast},
        {"ff05::2", KernelDelivery::multicast},
    };
    for (const auto& [address, expected] : cases) {
        const auto delivery = kernel_delivery(address, tools_in(ns));
        ASSERT_TRUE(delivery.has_value()) << address << ": " << delivery.error();
        EXPECT_EQ(*delivery, expected) << address;
        // Broadcast and multicast count as reaching this host too: of the four kinds, only
        // "elsewhere" does not.
        EXPECT_EQ(reaches_this_host(*delivery), expected != KernelDelivery::elsewhere) << address;
    }
}

}  // namespace
}  // namespace castellavor
