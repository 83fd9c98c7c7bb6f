/*
 * Runs the DNS probe against two kinds of peers on loopback. A real dnsmasq supplies valid answers
 * for the record types and the answer minimum, while a scripted UDP responder sends malformed
 * replies or none. Each test builds a check, passes it to the probe and reads the outcome from the
 * result: status, message, latency and details. The scripted test also captures the query, so that
 * its bytes can be compared.
 */
#include "probes/dns_probe.hpp"

#include "probes/dns_wire.hpp"
#include "probes/loopback_peers.hpp"
#include "probes/real_peers.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace castellavor {
namespace {

using testing::UdpResponder;

DnsCheck dns_check(uint16_t port, const std::string& name, DnsRecordType type, uint16_t minimum = 1) {
    DnsCheck check;
    check.id = "dns-1";
    check.server = "127.0.0.1";
    check.port = port;
    check.record_name = name;
    check.record_type = type;
    check.expect_answers_min = minimum;
    check.timeout_ms = 2000;
    return check;
}

// Both at() and get() throw when the answers are absent or of another type, so a probe that failed
// early ends the test here instead of comparing an empty list.
std::vector<std::string> answers_of(const CheckResult& result) {
    return result.details.at("answers").get<std::vector<std::string>>();
}

class DnsProbeAgainstDnsmasq : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one has its own server. The
    // name www has one address per family, and two.test.example has two IPv4 addresses to meet a
    // minimum of 2.
    testing::DnsmasqServer server{
        "192.0.2.10 www.test.example\n2001:db8::10 www.test.example\n"
        "192.0.2.11 two.test.example\n192.0.2.12 two.test.example\n"};
};

TEST_F(DnsProbeAgainstDnsmasq, AnswersOfEveryKind) {
    const CheckResult a = probe_dns(dns_check(server.port(), "www.test.example", DnsRecordType::a));
    EXPECT_EQ(a.status, CheckStatus::up) << a.message;
    EXPECT_EQ(a.kind, "dns");
    EXPECT_EQ(a.message, "dns query succeeded with 1 answers");
    EXPECT_TRUE(a.latency_ms.has_value());
    EXPECT_EQ(a.endpoint, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(a.details.at("record_name"), "www.test.example");
    EXPECT_EQ(a.details.at("record_type"), "A");
    EXPECT_EQ(a.details.at("rcode"), "no_error");
    EXPECT_EQ(a.details.at("answer_count"), 1);
    EXPECT_EQ(answers_of(a), std::vector<std::string>{"192.0.2.10"});

    // The trailing dot marks a fully qualified name and must not become an empty label in the
    // query.
    const CheckResult aaaa = probe_dns(dns_check(server.port(), "www.test.example.", DnsRecordType::aaaa));
    EXPECT_EQ(aaaa.details.at("record_type"), "AAAA");
    EXPECT_EQ(answers_of(aaaa), std::vector<std::string>{"2001:db8::10"});

    const CheckResult mx = probe_dns(dns_check(server.port(), "test.example", DnsRecordType::mx));
    EXPECT_EQ(answers_of(mx), std::vector<std::string>{"10 mail.test.example"});

    const CheckResult txt = probe_dns(dns_check(server.port(), "txt.test.example", DnsRecordType::txt));
    EXPECT_EQ(answers_of(txt), std::vector<std::string>{"helloworld"});  // two strings, joined
}

TEST_F(DnsProbeAgainstDnsmasq, NxdomainAndAnswerMinimum) {
    const CheckResult missing = probe_dns(dns_check(server.port(), "nope.test.example", DnsRecordType::a));
    EXPECT_EQ(missing.status, CheckStatus::down);
    EXPECT_EQ(missing.message, "dns server returned rcode name_error");
    EXPECT_FALSE(missing.latency_ms.has_value());
    EXPECT_FALSE(missing.details.contains("rcode"));
    EXPECT_EQ(missing.ip_version, "ipv4");

    const CheckResult two = probe_dns(dns_check(server.port(), "two.test.example", DnsRecordType::a, 2));
    EXPECT_EQ(two.status, CheckStatus::up);
    EXPECT_EQ(two.message, "dns query succeeded with 2 answers");

    const CheckResult too_few = probe_dns(dns_check(server.port(), "www.test.example", DnsRecordType::a, 2));
    EXPECT_EQ(too_few.status, CheckStatus::down);
    EXPECT_EQ(too_few.message, "dns query returned too few answers: expected at least 2, got 1");
    EXPECT_TRUE(too_few.latency_ms.has_value());  // the one down result that keeps its latency

    // The name exists but has no TXT record, so the server reports no error and no answers. With a
    // minimum of 0 that counts as up.
    const CheckResult none_needed = probe_dns(dns_check(server.port(), "www.test.example", DnsRecordType::txt, 0));
    EXPECT_EQ(none_needed.status, CheckStatus::up);
    EXPECT_EQ(none_needed.message, "dns query succeeded with 0 answers");
}

// A response header for the query: its id, the given low flag byte, one answer record.
std::string header_of(const std::string& query, int flags_low) {
    // Explicit lengths are needed because the bytes include zeros, which would end a C string. The
    // counts say no question and one answer, so the header takes 12 bytes and the answer starts at
    // offset 12.
    return query.substr(0, 2) + std::string("\x81", 1) + static_cast<char>(flags_low) + std::string("\x00\x00\x00\x01\x00\x00\x00\x00", 8);
}

TEST(DnsProbe, SendsTheStandardQueryAndSurvivesHostileReplies) {
    std::mutex mutex;
    std::string last_query;
    std::string mode;
    // The mutex guards the mode and the last query, which the responder's callback and the test
    // body share.
    UdpResponder responder([&](const std::string& query) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        last_query = query;
        if (mode == "silent") return std::nullopt;
        if (mode == "wrong id") {
            std::string reply = header_of(query, 0x80) + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x10\x00\x04\xC0\x00\x02\x01", 15);
            reply[0] = static_cast<char>(reply[0] ^ 0x55);
            return reply;
        }
        // Eleven bytes is one short of the 12-byte header.
        if (mode == "short") return query.substr(0, 11);
        // C0 0C is a compression pointer to offset 12, which is where the pointer itself stands,
        // so following it never ends without a loop check.
        if (mode == "loop") return header_of(query, 0x80) + std::string("\xC0\x0C", 2);
        // The record announces four bytes of address data but carries only one.
        if (mode == "cut answer") return header_of(query, 0x80) + std::string("\x00\x00\x01\x00\x01\x00\x00\x00\x10\x00\x04\xC0", 12);
        return std::nullopt;
    });
    const auto run = [&](const std::string& chosen, const std::string& name = "www.test.example") {
        {
            // The lock covers only the change of mode. Held during the probe, it would block the
            // callback and no reply could arrive in time.
            std::lock_guard lock(mutex);
            mode = chosen;
        }
        DnsCheck check = dns_check(responder.port(), name, DnsRecordType::a);
        check.timeout_ms = 300;
        return probe_dns(check);
    };

    EXPECT_EQ(run("wrong id").message, "dns response query id did not match");
    {
        std::lock_guard lock(mutex);
        // The size is 12 bytes of header, 18 of name (4 for www, 5 for test, 8 for example and the
        // closing zero) and 4 of type and class.
        ASSERT_EQ(last_query.size(), 34u);
        // Everything but the random id is fixed: RD set, one question, class IN.
        EXPECT_EQ(last_query.substr(2), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) +
                                            "\x03www\x04test\x07" "example" + std::string("\x00\x00\x01\x00\x01", 5));
    }
    EXPECT_EQ(run("short").message, "dns response packet was shorter than the header");
    EXPECT_EQ(run("loop").message, "dns name contained a compression loop");
    EXPECT_EQ(run("cut answer").message, "dns answer overflowed packet length");
    // No reply comes, so the 300 ms receive timeout expires, which Linux reports as error 11.
    const CheckResult silent = run("silent");
    EXPECT_EQ(silent.message, "failed to receive dns response: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(silent.details.at("record_type"), "A");

    const int before = responder.requests();
    // The two dots enclose an empty label, which cannot be encoded. The request count shows that
    // the name is checked before a packet leaves.
    const CheckResult invalid = run("silent", "a..b");
    EXPECT_EQ(invalid.message, "invalid dns label length in a..b");
    EXPECT_EQ(responder.requests(), before);  // nothing was sent
}

TEST(DnsProbe, UnresolvableServerKeepsTheConfiguredVersion) {
    DnsCheck check = dns_check(53, "www.test.example", DnsRecordType::a);
    // An IPv6 literal contradicts the IPv4 setting, so the probe ends before it has an endpoint.
    // The result then takes its version from the check, not from the address.
    check.server = "::1";
    check.ip_version = IpVersion::ipv4;
    const CheckResult result = probe_dns(check);
    EXPECT_EQ(result.message, "target ::1 does not match requested ip version Ipv4");
    EXPECT_FALSE(result.endpoint.has_value());
    EXPECT_EQ(result.ip_version, "ipv4");
    EXPECT_EQ(result.details.size(), 2u);
}

}  // namespace
}  // namespace castellavor
