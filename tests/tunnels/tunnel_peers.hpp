#pragma once

// Real peers for tunnel tests, each in a namespace of the test: an sshd that allows
// point-to-point tunnels, and the listening end of an ICMP tunnel.

#include "support/test_support.hpp"
#include "tunnels/tun_transport.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace castellavor::testing {

// sshd on <address>:2222 in the namespace, run in a mount namespace of its own where
// /etc/shadow gives root the password `kPassword` (`client_key()` is accepted too) and
// /etc/passwd gives root a login shell of the test's own: commands run on the peer then depend
// on no start-up file of this machine's root account, which may take a minute to read. That
// shell runs a command only once the login gate is open, which it is unless a test closes it.
class SshdPeer {
public:
    static constexpr const char* kPassword = "tunnel-pass";
    static constexpr uint16_t kPort = 2222;

    SshdPeer(const NetworkNamespace& ns, const std::string& address, const NetworkNamespace& reached_from)
        : ns_(ns), address_(address), reached_from_(reached_from) {
        ensure_sshd_privilege_dir();
        for (const char* key : {"host_key", "client_key"})
            EXPECT_TRUE(run_checked("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file(key)}).succeeded());
        write_text_file(dir_.file("authorized_keys"), read_text_file(dir_.file("client_key.pub")));
        const ProcessOutcome hash = run_checked("openssl", {"passwd", "-6", "-stdin"}, std::string(kPassword));
        EXPECT_TRUE(hash.succeeded());
        write_text_file(dir_.file("shadow"), "root:" + std::string(trim(hash.stdout_text())) + ":19000:0:99999:7:::\n");
        ::chmod(dir_.file("shadow").c_str(), 0600);
        // Five minutes at most at a closed gate, longer than any run waits for the peer.
        write_executable_file(dir_.file("login_shell"), "#!/bin/sh\nwaited=0\nwhile [ ! -e " + gate_path() +
                                                            " ] && [ $waited -lt 3000 ]; do\n  sleep 0.1\n  "
                                                            "waited=$((waited + 1))\ndone\nexec /bin/sh \"$@\"\n");
        // The machine's accounts (sshd needs its own), root with that shell.
        std::string accounts = "root:x:0:0:root:/root:" + dir_.file("login_shell") + "\n";
        const std::string machine_accounts = read_text_file("/etc/passwd");
        for (const std::string_view line : split_lines(machine_accounts))
            if (!line.empty() && !line.starts_with("root:")) accounts += std::string(line) + "\n";
        write_text_file(dir_.file("passwd"), accounts);
        open_login_gate();
        write_text_file(dir_.file("sshd_config"),
                        "Port " + std::to_string(kPort) + "\nListenAddress " + address + "\nHostKey " +
                            dir_.file("host_key") + "\nPidFile none\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
                            "\nPermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication "
                            "no\nUsePAM no\nStrictModes no\nPermitTunnel point-to-point\n");
        start();
    }

    void start() {
        const std::string run = "mount --bind " + dir_.file("shadow") + " /etc/shadow && mount --bind " +
                                dir_.file("passwd") + " /etc/passwd && exec /usr/sbin/sshd -D -e -f " +
                                dir_.file("sshd_config");
        sshd_ = std::make_unique<BackgroundProcess>(
            "ip", ns_.wrap("unshare", {"-m", "--propagation", "private", "sh", "-c", run}));
        EXPECT_TRUE(wait_for_tcp_port(address_, kPort, std::chrono::seconds(60), &reached_from_)) << output();
    }

    void stop() { sshd_.reset(); }

    // While the gate is closed, a command run on the peer over ssh waits before it starts, as on a
    // server whose login shell is slow to start.
    void close_login_gate() { std::filesystem::remove(gate_path()); }
    void open_login_gate() { write_text_file(gate_path(), ""); }

    std::string client_key() const { return read_text_file(dir_.file("client_key")); }
    // A line for a known-hosts file that names this server with a key other than its own.
    std::string impostor_known_host() const {
        const std::string other = dir_.file("impostor_key");
        EXPECT_TRUE(run_checked("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", other}).succeeded());
        return "[" + address_ + "]:" + std::to_string(kPort) + " " + std::string(trim(read_text_file(other + ".pub"))) + "\n";
    }
    std::string output() const { return sshd_ ? sshd_->output() : ""; }

private:
    std::string gate_path() const { return dir_.file("login_gate"); }

    const NetworkNamespace& ns_;
    std::string address_;
    const NetworkNamespace& reached_from_;
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> sshd_;
};

// The listening end of an ICMP tunnel, assembled from the listener's own command lines in its
// namespace: the ptunnel-ng proxy of lane 0, then the tun-helper on 127.0.0.1:<bridge port>, which
// takes lanes only from that proxy and gets its lane key on its standard input as the node's does.
// (One process runs one ICMP transport at a time, so a test's second end cannot be a second run.)
// With `once_listening`, that runs once the helper listens, before any dialer, as a stranger that
// comes first would.
class IcmpListener {
public:
    IcmpListener(const NetworkNamespace& ns, const std::string& secret, uint16_t bridge_port, const std::string& interface,
                 const std::string& inner_cidr, const std::function<void()>& once_listening = {})
        : proxy_("ip", ns.wrap("ptunnel-ng", ptunnel_lane_args(secret, 0, bridge_port, ptunnel_account("nobody")))),
          helper_("ip",
                  ns.wrap(node_binary(), {"tun-helper", "--interface", interface, "--listen-addr",
                                          "127.0.0.1:" + std::to_string(bridge_port), "--accept-from", "127.0.0.1",
                                          "--accept-owner", std::to_string(proxy_.pid()), "--lanes", "1",
                                          "--stream-profile", "bulk"}),
                  {}, tun_lane_key(secret) + "\n") {
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", bridge_port, std::chrono::seconds(60), &ns)) << output();
        EXPECT_TRUE(ns.run("ip", {"addr", "add", inner_cidr, "dev", interface}).succeeded());
        if (once_listening) once_listening();
    }

    std::string output() const { return helper_.output() + proxy_.output(); }

private:
    BackgroundProcess proxy_;
    BackgroundProcess helper_;
};

// The dialing end of an ICMP tunnel, assembled from the dialer's own command lines in its
// namespace: the ptunnel-ng client of lane 0 forwarding <forward port> to the listener's bridge,
// and the tun-helper that connects through it while that client alone listens there.
class IcmpDialer {
public:
    IcmpDialer(const NetworkNamespace& ns, const std::string& secret, const std::string& listener, uint16_t forward_port,
               uint16_t bridge_port, const std::string& interface, const std::string& inner_cidr)
        : client_("ip", ns.wrap("ptunnel-ng", client_args(secret, listener, forward_port, bridge_port))) {
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", forward_port, std::chrono::seconds(60), &ns)) << output();
        helper_ = std::make_unique<BackgroundProcess>(
            "ip",
            ns.wrap(node_binary(), {"tun-helper", "--interface", interface, "--stream-profile", "bulk", "--connect-addr",
                                    "127.0.0.1:" + std::to_string(forward_port), "--connect-owner",
                                    std::to_string(client_.pid())}),
            std::vector<std::pair<std::string, std::string>>{}, tun_lane_key(secret) + "\n");
        EXPECT_TRUE(wait_until([&] { return ns.run("ip", {"link", "show", interface}).succeeded(); },
                               std::chrono::seconds(60)))
            << output();
        EXPECT_TRUE(ns.run("ip", {"addr", "add", inner_cidr, "dev", interface}).succeeded());
    }

    std::string output() const { return client_.output() + (helper_ ? helper_->output() : ""); }

private:
    static std::vector<std::string> client_args(const std::string& secret, const std::string& listener,
                                                uint16_t forward_port, uint16_t bridge_port) {
        std::vector<std::string> args{"-p", listener, "-l" + std::to_string(forward_port)};
        const ArgList common = ptunnel_lane_args(secret, 0, bridge_port, ptunnel_account("nobody"));
        args.insert(args.end(), common.begin(), common.end());
        return args;
    }

    BackgroundProcess client_;
    std::unique_ptr<BackgroundProcess> helper_;
};

}  // namespace castellavor::testing
