/*
 * Tests the probe of a tunnel interface from its operstate and counters up to the final status,
 * message and details. Most tests write a small sysfs tree and point the host at it, then call the
 * probe; the veth tests at the end do the same against kernel interfaces in their own network
 * namespaces. The guarded persisted state carries the last counter sample from one probe to the
 * next, keyed by check id, so the traffic tests depend on the order of their probes. Tests that
 * need no history start with a new state.
 */
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"
#include "tunnels/interface_counters.hpp"
#include "tunnels/interface_probe.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace castellavor {
namespace {

using testing::TempDir;
using testing::write_text_file;

// A stand-in sysfs network root with one interface's operstate and counters.
class FakeSysfs {
public:
    // The statistics directory has to exist before set_counters writes into it, and creating it
    // also creates the interface directory that holds operstate.
    void add(const std::string& name, const std::string& operstate, uint64_t rx, uint64_t tx) {
        ensure_dir(dir_.file(name + "/statistics")).value();
        write_text_file(dir_.file(name + "/operstate"), operstate + "\n");
        set_counters(name, rx, tx);
    }
    // Overwrites the four counter files without touching operstate, so a test can move traffic
    // between two probes. Byte counters are 100 times the packet counters: rx 5 and tx 6 give 500
    // and 600 bytes, which makes a mix-up of packets and bytes visible.
    void set_counters(const std::string& name, uint64_t rx, uint64_t tx) {
        write_text_file(dir_.file(name + "/statistics/rx_packets"), std::to_string(rx) + "\n");
        write_text_file(dir_.file(name + "/statistics/tx_packets"), std::to_string(tx) + "\n");
        write_text_file(dir_.file(name + "/statistics/rx_bytes"), std::to_string(rx * 100) + "\n");
        write_text_file(dir_.file(name + "/statistics/tx_bytes"), std::to_string(tx * 100) + "\n");
    }
    // The host refers to paths inside dir_, which must therefore outlive its use; keep the
    // FakeSysfs alive while probing.
    TunnelHost host() const { return TunnelHost{dir_.path(), dir_.file("wg"), dir_.file("label"), dir_.file("logs")}; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

// Builds the smallest check these tests need: a GRE interface that must already exist, since
// automatic creation is off. The fixed id "probe" is also the key under which the counters are
// remembered.
TunnelCheck probe_check(const std::string& interface) {
    TunnelCheck check;
    check.id = "probe";
    check.protocol = TunnelProtocol::gre;
    check.interface = interface;
    check.auto_create_interface = false;
    check.timeout_ms = 1000;
    return check;
}

// Each call gets a new ProbeRun while the state belongs to the caller, so two calls with one state
// act like two consecutive rounds of the same check. The interface must be set, because it is
// dereferenced here.
CheckResult probe(const TunnelCheck& check, Guarded<PersistedState>& state, const TunnelHost& host) {
    ProbeRun run(check.id, "tunnel", check.ip_version);
    return probe_tunnel_interface(check, *check.interface, state, run, host);
}

TEST(InterfaceCounters, CounterFileForms) {
    TempDir dir;
    const std::string prefix = "failed to parse counter value: ";
    // Blanks around the number and a leading plus are accepted, while a lone plus has no digits
    // and is invalid. In the last case twenty nines already exceed the range before the "x" is
    // reached, so the overflow is reported and not the bad character.
    const std::vector<std::pair<std::string, Result<uint64_t>>> cases = {
        {"+42", 42},
        {" 7\n", 7},
        {"18446744073709551615", UINT64_MAX},
        {"-1", fail(prefix + "invalid digit found in string")},
        {"", fail(prefix + "cannot parse integer from empty string")},
        {"  \n", fail(prefix + "cannot parse integer from empty string")},
        {"+", fail(prefix + "invalid digit found in string")},
        {"1a", fail(prefix + "invalid digit found in string")},
        {"18446744073709551616", fail(prefix + "number too large to fit in target type")},
        {"99999999999999999999x", fail(prefix + "number too large to fit in target type")},
    };
    for (const auto& [text, expected] : cases) {
        write_text_file(dir.file("counter"), text);
        EXPECT_EQ(parse_counter_file(dir.file("counter")), expected) << text;
    }
    EXPECT_EQ(parse_counter_file(dir.file("missing")).error(),
              dir.file("missing") + ": No such file or directory (os error 2)");
    // The explicit length passes exactly two bytes; 0xff and 0xfe occur nowhere in valid UTF-8.
    write_text_file(dir.file("counter"), std::string("\xff\xfe", 2));
    EXPECT_EQ(read_trimmed_file(dir.file("counter")).error(), dir.file("counter") + ": stream did not contain valid UTF-8");
}

TEST(InterfaceCounters, ReadingStopsAtTheFirstMissingFile) {
    FakeSysfs sysfs;
    sysfs.add("tun9", "up", 5, 6);
    // The fields stand in the order rx packets, tx packets, rx bytes, tx bytes; the last two are
    // the helper's hundredfold values.
    EXPECT_EQ(read_interface_counters(sysfs.host().sys_class_net, "tun9"), (InterfaceCounters{5, 6, 500, 600}));
    ::unlink(sysfs.dir().file("tun9/statistics/tx_packets").c_str());
    ::unlink(sysfs.dir().file("tun9/statistics/rx_bytes").c_str());
    // Two files are gone, and the error names tx_packets, because it is read before rx_bytes and
    // reading ends there.
    EXPECT_EQ(read_interface_counters(sysfs.host().sys_class_net, "tun9").error(),
              sysfs.dir().file("tun9/statistics/tx_packets") + ": No such file or directory (os error 2)");
    // Names are checked before a path is built from them, so "../tun9" cannot lead out of the
    // root. "sixteen-chars-xx" is one character too long: Linux leaves 15 for a name, plus the
    // terminating zero.
    for (const std::string bad : {"../tun9", "", "a b", ".", "..", "sixteen-chars-xx", "-x"})
        EXPECT_EQ(read_interface_counters(sysfs.host().sys_class_net, bad).error(), "invalid interface name: " + bad);
}

TEST(InterfaceCounters, MemoryKeepsThePreviousSample) {
    Guarded<PersistedState> state("failed to lock persisted state");
    // The first sample for an id has no predecessor, so the call succeeds with an empty value;
    // that is not an error.
    EXPECT_EQ(record_tunnel_counters(state, "a", {3, 4, 0, 0}, 100).value(), std::nullopt);
    // Returns the sample from time 100 and stores the new one from time 160 in its place, so a
    // caller can compute deltas from the returned value and its own counters.
    EXPECT_EQ(record_tunnel_counters(state, "a", {9, 9, 0, 0}, 160).value(), (TunnelCounterState{3, 4, 100}));
    EXPECT_EQ((*state.lock())->tunnel_counters.at("a"), (TunnelCounterState{9, 9, 160}));
    // The lock is released by an exception unwinding through its scope. From then on the state
    // counts as possibly half changed, and later attempts to record must fail instead of working
    // on it.
    try {
        auto held = state.lock();
        throw std::runtime_error("a check thread failed while holding the state");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(record_tunnel_counters(state, "a", {1, 1, 0, 0}, 170).error(), "failed to lock tunnel state");
}

TEST(InterfaceProbe, StateJudgement) {
    // One row gives the operstate in the file, the operstate the check expects, and the resulting
    // status and message.
    struct Case {
        std::string operstate, expected;
        CheckStatus status;
        std::string message;
    };
    // The comparison ignores case, but the message keeps the file's spelling, as in "Up". An
    // unknown operstate passes where "up" is expected, with an explanation, because some tunnel
    // types report no better state. When "unknown" itself is expected it is a plain match and gets
    // the short message.
    const std::vector<Case> cases = {
        {"UNKNOWN", "up", CheckStatus::up,
         "interface gre1 is administratively up (kernel operstate is unknown for this tunnel type)"},
        {"unknown", "unknown", CheckStatus::up, "interface gre1 is unknown"},
        {"Up", "up", CheckStatus::up, "interface gre1 is Up"},
        {"down", "up", CheckStatus::down, "interface gre1 is down"},
        {"dormant", "Dormant", CheckStatus::up, "interface gre1 is dormant"},
    };
    for (const auto& c : cases) {
        // A new tree and a new state for each row, so no counters carry over from the row before.
        FakeSysfs sysfs;
        sysfs.add("gre1", c.operstate, 1, 1);
        Guarded<PersistedState> state("x");
        TunnelCheck check = probe_check("gre1");
        check.expected_operstate = c.expected;
        const CheckResult result = probe(check, state, sysfs.host());
        EXPECT_EQ(result.status, c.status) << c.operstate;
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(result.endpoint, "gre1");
        EXPECT_TRUE(result.latency_ms.has_value());
        EXPECT_EQ(result.kind, "tunnel");
        // The details keep the raw spelling as well, so "UNKNOWN" is not turned into lower case.
        EXPECT_EQ(result.details.at("operstate"), c.operstate);
    }
}

TEST(InterfaceProbe, UnreadableFilesAndRecordedDetails) {
    FakeSysfs sysfs;
    Guarded<PersistedState> state("x");
    // Nothing has been added to the tree yet, so reading operstate is the first step to fail. The
    // result is down, without endpoint or latency.
    CheckResult result = probe(probe_check("gre1"), state, sysfs.host());
    EXPECT_EQ(result.status, CheckStatus::down);
    EXPECT_EQ(result.message, "failed to read interface operstate: " + sysfs.dir().file("gre1/operstate") +
                                  ": No such file or directory (os error 2)");
    EXPECT_EQ(result.endpoint, std::nullopt);
    EXPECT_EQ(result.latency_ms, std::nullopt);

    sysfs.add("gre1", "up", 1, 1);
    ::unlink(sysfs.dir().file("gre1/statistics/rx_bytes").c_str());
    // Now operstate reads well and the failure moves on to the counters, still without an
    // endpoint.
    result = probe(probe_check("gre1"), state, sysfs.host());
    EXPECT_TRUE(result.message.starts_with("failed to read interface counters: ")) << result.message;
    EXPECT_EQ(result.endpoint, std::nullopt);
    // A sample that could not be read whole must not be stored, or the next probe would compute
    // its deltas from incomplete numbers.
    EXPECT_TRUE((*state.lock())->tunnel_counters.empty());

    TunnelCheck check = probe_check("gre1");
    // The tunnel key is recorded depending on the protocol: a TUN check leaves it out, while the
    // GRE check further down includes it. Passwords and private keys must stay out of the details,
    // since those are part of the check's result.
    check.protocol = TunnelProtocol::tun;
    check.tunnel_key = "secret";
    check.transport_port = 4000;
    check.ssh_username = "root";
    check.ssh_password = "hidden";
    check.wireguard_private_key = "hidden";
    CheckDetails details;
    EXPECT_EQ(record_tunnel_details(check, details).value(), "gre1");
    EXPECT_EQ(details.at("transport_port"), 4000);
    EXPECT_EQ(details.at("auto_create_interface"), false);
    EXPECT_FALSE(details.contains("tunnel_key"));
    EXPECT_FALSE(details.contains("ssh_password"));
    EXPECT_FALSE(details.contains("wireguard_private_key"));
    check.protocol = TunnelProtocol::gre;
    EXPECT_TRUE(record_tunnel_details(check, details).has_value());
    EXPECT_EQ(details.at("tunnel_key"), "secret");
    // Without an interface name the function must fail before it writes anything, hence the fresh
    // details object that has to stay empty.
    check.interface.reset();
    CheckDetails untouched;
    EXPECT_EQ(record_tunnel_details(check, untouched).error(), "interface-based tunnel checks need an interface name");
    EXPECT_TRUE(untouched.empty());
}

TEST(InterfaceProbe, TrafficGate) {
    FakeSysfs sysfs;
    // Traffic in one direction so far: 10 packets received, none sent. With no earlier sample the
    // totals have to show both directions, so this first probe is degraded and its deltas are
    // reported as 0.
    sysfs.add("gre1", "up", 10, 0);
    Guarded<PersistedState> state("x");
    TunnelCheck check = probe_check("gre1");
    check.require_bidirectional_traffic = true;
    CheckResult result = probe(check, state, sysfs.host());
    EXPECT_EQ(result.status, CheckStatus::degraded);
    EXPECT_EQ(result.message, "interface is up but no bidirectional traffic baseline exists yet");
    EXPECT_EQ(result.details.at("rx_packets_delta"), 0);

    // Deltas against the previous probe: 15 - 10 = 5 received and 1 - 0 = 1 sent, which is enough
    // while no higher minimum is set. The byte detail is the total, 15 * 100, not a delta.
    sysfs.set_counters("gre1", 15, 1);
    result = probe(check, state, sysfs.host());
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.details.at("rx_packets_delta"), 5);
    EXPECT_EQ(result.details.at("tx_packets_delta"), 1);
    EXPECT_EQ(result.details.at("rx_bytes"), 1500);

    // The received delta is 20 - 15 = 5 again, one short of the new minimum of 6. The probe that
    // follows still stores its sample, although it ends degraded.
    check.min_rx_packets_delta = 6;
    sysfs.set_counters("gre1", 20, 2);
    result = probe(check, state, sysfs.host());
    EXPECT_EQ(result.status, CheckStatus::degraded);
    EXPECT_EQ(result.message, "interface is up but traffic deltas are below threshold (rx_delta=5, tx_delta=1)");

    // The interface was made anew: its counters went down.
    check.min_rx_packets_delta = 1;
    // The stored sample is 20 and 2, so plain unsigned subtraction would wrap round to huge deltas
    // and pass the gate. Counters that went down must count as a delta of 0.
    sysfs.set_counters("gre1", 3, 1);
    result = probe(check, state, sysfs.host());
    EXPECT_EQ(result.message, "interface is up but traffic deltas are below threshold (rx_delta=0, tx_delta=0)");

    // A first sample with traffic both ways passes.
    (*state.lock())->tunnel_counters.clear();
    // The files still say 3 received and 1 sent. With the memory cleared there is nothing to
    // subtract, and the non-zero totals in both directions are accepted instead.
    result = probe(check, state, sysfs.host());
    EXPECT_EQ(result.status, CheckStatus::up);
    EXPECT_EQ((*state.lock())->tunnel_counters.at("probe").rx_packets, 3u);
}

TEST(InterfaceProbe, InnerProbeOverLoopbackOverridesTheState) {
    // A stand-in sysfs entry for the real loopback: the ping through it works, its state says down.
    FakeSysfs sysfs;
    // Operstate "down" would fail the check by itself, so a result of up can come from the inner
    // probe alone.
    sysfs.add("lo", "down", 0, 0);
    Guarded<PersistedState> state("x");
    TunnelCheck check = probe_check("lo");
    // The blanks must be trimmed before the address is used. A literal address also settles the IP
    // version, which is reported as ipv4 although the check sets none.
    check.inner_probe = " 127.0.0.1 ";
    const CheckResult result = probe(check, state, sysfs.host());
    EXPECT_EQ(result.status, CheckStatus::up) << result.message;
    EXPECT_EQ(result.message, "interface lo is ready and inner probe succeeded");
    EXPECT_EQ(result.details.at("inner_probe_ip_version"), "ipv4");
    EXPECT_EQ(result.details.at("inner_probe_bind"), "lo");
    EXPECT_TRUE(result.details.contains("inner_probe_output"));

    // A host name does not tell its IP version, so here the check's own ip_version is what the
    // details show.
    check.inner_probe = "localhost";
    check.ip_version = IpVersion::ipv4;
    EXPECT_EQ(probe(check, state, sysfs.host()).details.at("inner_probe_ip_version"), "ipv4");
    check.ip_version = IpVersion::any;
    EXPECT_EQ(probe(check, state, sysfs.host()).details.at("inner_probe_ip_version"), "any");
}

TEST(InterfaceProbe, AttemptsOfTheInnerProbe) {
    TunnelCheck check = probe_check("x");
    // With automatic creation off the interface is expected to be ready, so a single attempt is
    // made whatever the timeout.
    EXPECT_EQ(inner_probe_attempts(check), 1u);
    check.auto_create_interface = true;
    // A freshly created tunnel may need time before it answers, so the attempts follow the timeout
    // within bounds: 3000 ms is raised to 12, 13500 ms rounds up to 14 and 20000 ms is held at 15.
    check.timeout_ms = 3000;
    EXPECT_EQ(inner_probe_attempts(check), 12u);
    check.timeout_ms = 13500;
    EXPECT_EQ(inner_probe_attempts(check), 14u);
    check.timeout_ms = 20000;
    EXPECT_EQ(inner_probe_attempts(check), 15u);
}

// Two namespaces joined by a veth pair, IPv6 off so that only the test's own packets move.
class VethPair : public ::testing::Test {
protected:
    // IPv6 is switched off before the veth pair is made, so that the new interfaces take over the
    // "default" setting. Otherwise the kernel's own neighbour and router discovery packets would
    // move the counters and upset the tests that expect deltas of 0.
    void SetUp() override {
        for (const auto* ns : {&left_, &right_})
            ns->run("sysctl", {"-q", "-w", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"});
        testing::connect_with_veth(left_, "vleft", "10.77.0.1/24", right_, "vright", "10.77.0.2/24");
    }
    // Uses the kernel's sysfs path. The other paths can stay empty because these checks create no
    // tunnel and need no configuration or log directory.
    TunnelHost host() const { return TunnelHost{"/sys/class/net", "", "", ""}; }
    testing::NetworkNamespace left_, right_;
};

TEST_F(VethPair, ProbeReadsTheRealInterface) {
    // vleft exists in the left namespace, so both the probe and the ping it starts have to run
    // there.
    testing::run_inside(left_, [&] {
        Guarded<PersistedState> state("x");
        TunnelCheck check = probe_check("vleft");
        check.inner_probe = "10.77.0.2";
        CheckResult result = probe(check, state, host());
        EXPECT_EQ(result.status, CheckStatus::up) << result.message;
        EXPECT_EQ(result.message, "interface vleft is ready and inner probe succeeded");
        EXPECT_EQ(result.details.at("operstate"), "up");
        // Lower bounds, not exact counts, because address resolution adds packets to the ping's
        // own.
        EXPECT_GE(result.details.at("tx_packets").get<uint64_t>(), 1u);
        EXPECT_GE(result.details.at("rx_packets").get<uint64_t>(), 1u);
        EXPECT_TRUE(result.details.contains("inner_probe_rtt_ms"));

        // The interface itself is still up; a failed inner probe is enough to bring the check
        // down.
        check.inner_probe = "10.77.0.9";  // nobody answers there
        result = probe(check, state, host());
        EXPECT_EQ(result.status, CheckStatus::down);
        EXPECT_TRUE(result.message.starts_with("interface exists but inner probe failed: ping failed: ")) << result.message;
    });
    // Taking one end of a veth pair down removes the carrier from the other, so vleft changes
    // state without being touched itself.
    right_.run("ip", {"link", "set", "vright", "down"});
    // The kernel settles the operstate a moment after the peer went down.
    ASSERT_TRUE(testing::wait_for_operstate(left_, "vleft", "down"));
    testing::run_inside(left_, [&] {
        Guarded<PersistedState> state("x");
        // No inner probe is set in this check, since a successful one would override the operstate
        // that is being tested.
        const CheckResult result = probe(probe_check("vleft"), state, host());
        EXPECT_EQ(result.status, CheckStatus::down);
        EXPECT_EQ(result.message, "interface vleft is down");
    });
}

TEST_F(VethPair, TrafficGateHoldsAndPassesAsPacketsFlow) {
    testing::run_inside(left_, [&] {
        Guarded<PersistedState> state("x");
        TunnelCheck check = probe_check("vleft");
        check.require_bidirectional_traffic = true;
        // The result is ignored; the call matters for the sample it stores in the state.
        probe(check, state, host());  // the baseline
        CheckResult result = probe(check, state, host());
        EXPECT_EQ(result.status, CheckStatus::degraded) << result.message;
        EXPECT_EQ(result.message, "interface is up but traffic deltas are below threshold (rx_delta=0, tx_delta=0)");

        // Two echo requests and their replies give at least two packets each way, well above the
        // zero deltas of the idle link before.
        const auto ping = testing::run_checked("ping", {"-n", "-c", "2", "-i", "0.2", "-W", "1", "-I", "vleft", "10.77.0.2"});
        // A failed ASSERT leaves just this lambda, not the test function around it, so code added
        // after run_inside would still run.
        ASSERT_TRUE(ping.succeeded()) << ping.stdout_text();
        result = probe(check, state, host());
        EXPECT_EQ(result.status, CheckStatus::up) << result.message;
        EXPECT_EQ(result.message, "interface vleft is up");
        EXPECT_GE(result.details.at("rx_packets_delta").get<uint64_t>(), 2u);
        EXPECT_GE(result.details.at("tx_packets_delta").get<uint64_t>(), 2u);
    });
}

}  // namespace
}  // namespace castellavor
