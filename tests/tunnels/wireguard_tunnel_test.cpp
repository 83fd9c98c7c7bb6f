/*
 * Runs a WireGuard monitor end to end against a real peer. The fixture joins two namespaces,
 * starts a user-space WireGuard interface in each, generates the keys and configures the far side.
 * The test then runs the check in the near namespace twice, first over an open path and then with
 * the far side dropping the tunnel's packets. The order in SetUp matters: wg can configure an
 * interface only once its control socket exists.
 */
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"
#include "tunnels/tunnel_check_driver.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::NetworkNamespace;
using testing::run_checked;

// Runs wg and returns its output without the final newline, so that a key can be placed in a
// configuration line. The optional input goes to standard input, where "wg pubkey" expects the
// private key. A failure is recorded with EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::string wg_output(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    const ProcessOutcome outcome = run_checked("wg", args, std::move(input));
    EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_trimmed();
    return std::string(trim(outcome.stdout_text()));
}

// Two namespaces joined by a veth pair (10.88.0.1 and 10.88.0.2), each with a WireGuard
// interface that the user-space wireguard-go made. The far side is configured by hand; the near
// side's peer is what the monitor under test configures.
class WireGuardPair : public ::testing::Test {
protected:
    void SetUp() override {
        testing::connect_with_veth(near_, "vwnear", "10.88.0.1/24", far_, "vwfar", "10.88.0.2/24");
        // The control sockets of wireguard-go live in one directory for all namespaces.
        const std::string suffix = random_hex_token(3).value();
        near_if_ = "wgn" + suffix;
        far_if_ = "wgf" + suffix;
        // The -f flag keeps wireguard-go in the foreground, so the process object holds the
        // program itself and not a parent that has already exited.
        near_wg_ = std::make_unique<BackgroundProcess>("ip", near_.wrap("wireguard-go", {"-f", near_if_}));
        far_wg_ = std::make_unique<BackgroundProcess>("ip", far_.wrap("wireguard-go", {"-f", far_if_}));
        // A fatal failure here ends SetUp, and gtest then skips the test body, so no check runs on
        // a half-built pair.
        ASSERT_TRUE(wait_for_socket(near_if_) && wait_for_socket(far_if_)) << near_wg_->output() << far_wg_->output();

        near_private_ = wg_output({"genkey"});
        far_private_ = wg_output({"genkey"});
        psk_ = wg_output({"genpsk"});
        const std::string near_public = wg_output({"pubkey"}, near_private_ + "\n");
        far_public_ = wg_output({"pubkey"}, far_private_ + "\n");
        testing::write_text_file(dir_.file("far.conf"), "[Interface]\nPrivateKey = " + far_private_ +
                                                            "\nListenPort = 51820\n\n[Peer]\nPublicKey = " + near_public +
                                                            "\nPresharedKey = " + psk_ + "\nAllowedIPs = 10.99.0.1/32\n");
        ASSERT_TRUE(far_.run("wg", {"setconf", far_if_, dir_.file("far.conf")}).succeeded());
        // Set with ip because "wg setconf" handles keys and peers but no interface addresses.
        ASSERT_TRUE(far_.run("ip", {"address", "add", "10.99.0.2/30", "dev", far_if_}).succeeded());
        ASSERT_TRUE(far_.run("ip", {"link", "set", far_if_, "up"}).succeeded());
    }

    static bool wait_for_socket(const std::string& name) {
        const std::string path = "/var/run/wireguard/" + name + ".sock";
        struct stat entry {};
        return testing::wait_until([&] { return ::stat(path.c_str(), &entry) == 0; }, std::chrono::seconds(60));
    }

    TunnelCheck monitor() const {
        TunnelCheck check;
        check.id = "wg-monitor";
        check.protocol = TunnelProtocol::wireguard;
        check.interface = near_if_;
        check.auto_create_interface = false;  // wireguard-go made it
        check.outer_remote = "10.88.0.2";
        check.transport_port = 51820;
        check.listen_port = 51821;
        check.wireguard_private_key = near_private_;
        check.wireguard_peer_public_key = far_public_;
        check.wireguard_preshared_key = psk_;
        check.wireguard_allowed_ips = "10.99.0.2/32";
        check.inner_probe = "10.99.0.2";
        check.timeout_ms = 3000;
        return check;
    }

    // Both runs of the test share state_, so the second one sees what the first one stored there.
    CheckResult run(const TunnelCheck& check) {
        CheckResult result;
        const TunnelHost host{"/sys/class/net", dir_.file("wireguard"), dir_.file("esp_key_label"), dir_.file("logs")};
        testing::run_inside(near_, [&] { result = run_tunnel_check(check, state_, 60, host); });
        return result;
    }

    testing::TempDir dir_;
    NetworkNamespace near_, far_;
    std::string near_if_, far_if_, near_private_, far_private_, far_public_, psk_;
    // Declared after the namespaces and therefore destroyed before them, as members go in reverse
    // order.
    std::unique_ptr<BackgroundProcess> near_wg_, far_wg_;
    Guarded<PersistedState> state_{"failed to lock persisted state"};
};

TEST_F(WireGuardPair, UpAcrossTheTunnelAndDownWhenThePeerDropsItsPackets) {
    CheckResult result = run(monitor());
    ASSERT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.message, "interface " + near_if_ + " is ready and inner probe succeeded");
    EXPECT_EQ(result.details.at("protocol_number"), 0);
    EXPECT_EQ(result.details.at("wireguard_configured"), true);
    EXPECT_EQ(result.details.at("managed_tunnel_created"), false);
    EXPECT_EQ(result.details.at("managed_inner_local_cidr"), "10.99.0.1/30");
    EXPECT_EQ(result.details.at("managed_inner_address_source"), "derived_from_inner_probe");
    EXPECT_GE(result.details.at("rx_packets").get<uint64_t>(), 1u);
    // is_empty throws if the directory is absent, so this shows both that the check created it and
    // that no file, such as one holding a key, stayed behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("wireguard")));

    // A real handshake took place, with the keys the monitor handed over.
    const std::string handshakes = far_.run("wg", {"show", far_if_, "latest-handshakes"}).stdout_text();
    const auto fields = split_white_space(handshakes);
    // wg prints one line for each peer, with its public key and the time of the last handshake.
    // Two fields therefore mean one peer, and a time of 0 would mean that no handshake ever
    // happened.
    ASSERT_EQ(fields.size(), 2u) << handshakes;
    EXPECT_NE(fields[1], "0");
    EXPECT_NE(near_.run("wg", {"show", near_if_, "endpoints"}).stdout_text().find("10.88.0.2:51820"), std::string::npos);

    // Handshakes and tunnelled data both arrive on this port, so the session already set up cannot
    // carry the second probe. The near interface stays in place, which is why the message blames
    // the probe.
    ASSERT_TRUE(far_.run("iptables", {"-A", "INPUT", "-p", "udp", "--dport", "51820", "-j", "DROP"}).succeeded());
    result = run(monitor());
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_TRUE(result.message.starts_with("interface exists but inner probe failed: ping failed: ")) << result.message;
}

}  // namespace
}  // namespace castellavor
