/*
 * Checks a DNS server by sending one query over UDP and judging the single reply. The probe
 * resolves the server, prepares a connected socket with timeouts, has the query built and the
 * answer parsed under the same id, and compares the answer count with the configured minimum. A
 * step that fails ends the probe as down with its own message; there is no retry.
 */
#include "probes/dns_probe.hpp"

#include "probes/dns_wire.hpp"
#include "probes/probe_run.hpp"

namespace castellavor {

uint16_t dns_record_qtype(DnsRecordType type) {
    switch (type) {
        case DnsRecordType::aaaa: return kDnsTypeAaaa;
        case DnsRecordType::cname: return kDnsTypeCname;
        case DnsRecordType::mx: return kDnsTypeMx;
        case DnsRecordType::ns: return kDnsTypeNs;
        case DnsRecordType::txt: return kDnsTypeTxt;
        default: return kDnsTypeA;
    }
}

std::string dns_record_type_label(DnsRecordType type) {
    switch (type) {
        case DnsRecordType::aaaa: return "AAAA";
        case DnsRecordType::cname: return "CNAME";
        case DnsRecordType::mx: return "MX";
        case DnsRecordType::ns: return "NS";
        case DnsRecordType::txt: return "TXT";
        default: return "A";
    }
}

CheckResult probe_dns(const DnsCheck& check) {
    ProbeRun run(check.id, "dns", check.ip_version);
    run.details()["record_name"] = check.record_name;
    run.details()["record_type"] = dns_record_type_label(check.record_type);

    auto address = resolve_probe_address(check.server, check.port, check.ip_version);
    if (!address) return run.down(address.error());
    auto socket_fd = bind_udp_socket_for(*address);
    if (!socket_fd) return run.down("failed to bind udp socket for dns: " + socket_fd.error());
    run.reached(*address);
    const uint64_t timeout = probe_timeout_ms(check.timeout_ms);
    if (auto set = set_read_timeout(socket_fd->get(), timeout); !set)
        return run.down("failed to set dns read timeout: " + set.error());
    if (auto set = set_write_timeout(socket_fd->get(), timeout); !set)
        return run.down("failed to set dns write timeout: " + set.error());
    // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel drops datagrams from
    // other addresses and the plain write below needs no destination.
    if (auto connected = connect_socket(socket_fd->get(), *address); !connected)
        return run.down("failed to connect to dns server: " + connected.error());

    const uint16_t id = dns_query_id();
    auto query = build_dns_query(id, check.record_name, dns_record_qtype(check.record_type));
    if (!query) return run.down(query.error());
    if (auto sent = write_all(socket_fd->get(), *query); !sent) return run.down("failed to send dns query: " + sent.error());
    // Only one datagram is read, so a reply with another id makes the parser fail and the probe go
    // down rather than wait for the next.
    auto reply = receive_once(socket_fd->get(), kDnsReplyBytes);
    if (!reply) return run.down("failed to receive dns response: " + reply.error());
    auto response = parse_dns_response(*reply, id);
    if (!response) return run.down(response.error());

    // This is "no_error" whenever it is reached, because the parser turns other codes into errors.
    run.details()["rcode"] = response->rcode;
    run.details()["answer_count"] = response->answer_count;
    run.details()["answers"] = response->answers;
    const uint64_t latency = run.elapsed_ms();
    // The count comes from the header, but the parser has read that many records by now. A minimum
    // of 0 accepts an empty answer.
    if (response->answer_count < check.expect_answers_min)
        return run.down_after("dns query returned too few answers: expected at least " +
                                  std::to_string(check.expect_answers_min) + ", got " +
                                  std::to_string(response->answer_count),
                              latency);
    return run.up_after("dns query succeeded with " + std::to_string(response->answer_count) + " answers", latency);
}

}  // namespace castellavor
