/*
 * Encodes DNS queries and decodes replies in wire format, without touching a socket.
 * build_dns_query writes header and question; parse_dns_response walks the reply by offset, from
 * the header over the questions to the answers, and passes each record's data to render_dns_answer
 * for its text. Offsets count from the start of the packet, since compressed names point back into
 * it, and read_dns_name reports where a name ended at its original place so that the walk can go
 * on.
 */
#include "probes/dns_wire.hpp"

#include "util/clock.hpp"
#include "util/international_names.hpp"
#include "util/net.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <unistd.h>

#include <array>
#include <optional>
#include <cstdio>

namespace castellavor {
namespace {

void put_u16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

// The cast keeps bytes from 0x80 up from turning negative. Nothing is checked here, so callers
// must know that the offset lies inside the packet.
unsigned byte_at(std::string_view packet, std::size_t offset) { return static_cast<unsigned char>(packet[offset]); }

std::string ipv4_text(std::string_view packet, std::size_t offset) {
    return std::to_string(byte_at(packet, offset)) + "." + std::to_string(byte_at(packet, offset + 1)) + "." +
           std::to_string(byte_at(packet, offset + 2)) + "." + std::to_string(byte_at(packet, offset + 3));
}

// RFC 5952: lower-case hex, no leading zeros, the longest run of two or more zero groups
// (the first of equal runs) as "::", and the mixed form only for IPv4-mapped addresses.
std::string ipv6_text(std::string_view packet, std::size_t offset) {
    std::array<uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(byte_at(packet, offset + i));
    return ipv6_address_text(bytes);
}

// TXT data is a row of pieces, each behind a length byte, joined without a separator: 3 "abc" 2
// "de" gives "abcde".
std::string txt_text(std::string_view data) {
    std::string text;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t length = static_cast<unsigned char>(data[at]);
        const std::string_view piece = data.substr(at + 1, length);  // cut at the end of the data
        text += sanitize_utf8(piece);
        at += 1 + length;
    }
    return text;
}

}  // namespace

uint16_t dns_query_id() {
    if (auto bytes = random_bytes(2))
        return static_cast<uint16_t>(static_cast<unsigned char>((*bytes)[0]) << 8 | static_cast<unsigned char>((*bytes)[1]));
    // Without /dev/urandom a varying id is still better than none.
    return static_cast<uint16_t>((unix_now() & 0xFFFF) ^ (static_cast<unsigned>(::getpid()) & 0xFFFF));
}

Result<std::string> build_dns_query(uint16_t id, std::string_view record_name, uint16_t qtype) {
    std::string query;
    query.reserve(512);
    // The header is six 16-bit fields: the id, flags with only recursion desired set, one
    // question, and zero for the three other sections.
    for (uint16_t field : {id, uint16_t{0x0100}, uint16_t{1}, uint16_t{0}, uint16_t{0}, uint16_t{0}}) put_u16(query, field);
    // An internationalised name is asked for in its ASCII form, as it stands in the zone.
    const Result<std::string> ascii = ascii_host_name(trim(record_name));
    if (!ascii) return fail("invalid dns name " + std::string(record_name) + ": " + ascii.error());
    std::string_view name = *ascii;
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63) return fail("invalid dns label length in " + std::string(record_name));
        query += static_cast<char>(label.size());
        query += label;
        name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    query += '\0';
    put_u16(query, qtype);
    put_u16(query, 1);
    return query;
}

std::string dns_rcode_name(unsigned code) {
    static constexpr const char* kNames[] = {"no_error", "format_error", "server_failure", "name_error", "not_implemented", "refused"};
    return code < 6 ? kNames[code] : "unknown";
}

Result<uint16_t> read_dns_u16(std::string_view packet, std::size_t offset) {
    // Testing the offset first keeps the subtraction from wrapping when the offset lies past the
    // end.
    if (offset > packet.size() || packet.size() - offset < 2) return fail("read_u16 exceeded packet length");
    return static_cast<uint16_t>(byte_at(packet, offset) << 8 | byte_at(packet, offset + 1));
}

Result<uint32_t> read_dns_u32(std::string_view packet, std::size_t offset) {
    if (offset > packet.size() || packet.size() - offset < 4) return fail("read_u32 exceeded packet length");
    uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | byte_at(packet, offset + i);
    return value;
}

Result<DnsName> read_dns_name(std::string_view packet, std::size_t offset) {
    std::string text;
    bool any_label = false;
    std::optional<std::size_t> end_offset;
    std::size_t jumps = 0;
    std::size_t at = offset;
    for (;;) {
        if (at >= packet.size()) return fail("dns name offset exceeded packet length");
        const unsigned length = byte_at(packet, at);
        if (length >= 192) {
            if (at + 1 >= packet.size()) return fail("dns compression pointer exceeded packet length");
            // The name's own place ends with its first pointer, wherever the text goes on. C0 0C
            // at offset 30 sets end_offset to 32 and reading continues at offset 12; later
            // pointers leave end_offset alone.
            if (!end_offset) end_offset = at + 2;
            // Reading only moves forward between pointers, so more jumps than the packet has bytes
            // means that some pointer was followed twice.
            if (++jumps > packet.size()) return fail("dns name contained a compression loop");
            at = (length & 0x3F) << 8 | byte_at(packet, at + 1);
            continue;
        }
        if (length == 0) {
            if (!end_offset) end_offset = at + 1;
            break;
        }
        if (packet.size() - (at + 1) < length) return fail("dns label exceeded packet length");
        if (any_label) text += '.';
        text += sanitize_utf8(packet.substr(at + 1, length));
        any_label = true;
        at += 1 + length;
    }
    // The loop is left only at a zero byte, with end_offset set there or at an earlier pointer, so
    // it holds a value. A name without labels is the root.
    return DnsName{any_label ? text : ".", *end_offset};
}

// The caller must have checked that the data lies inside the packet, since the address cases read
// it unchecked. Names get the whole packet, not just the record data, because their pointers may
// lead outside it. An address of the wrong length is rendered like an unknown type, for example
// "type_1_len_5".
Result<std::string> render_dns_answer(std::string_view packet, std::size_t data_offset, std::size_t data_length,
                                      uint16_t record_type) {
    const auto other = [&] { return "type_" + std::to_string(record_type) + "_len_" + std::to_string(data_length); };
    switch (record_type) {
        case kDnsTypeA:
            return data_length == 4 ? ipv4_text(packet, data_offset) : other();
        case kDnsTypeAaaa:
            return data_length == 16 ? ipv6_text(packet, data_offset) : other();
        case kDnsTypeNs:
        case kDnsTypeCname: {
            auto name = read_dns_name(packet, data_offset);
            if (!name) return fail(name.error());
            return name->text;
        }
        case kDnsTypeMx: {
            if (data_length <= 2) return fail("dns mx record was too short");
            auto preference = read_dns_u16(packet, data_offset);
            if (!preference) return fail(preference.error());
            auto exchange = read_dns_name(packet, data_offset + 2);
            if (!exchange) return fail(exchange.error());
            return std::to_string(*preference) + " " + exchange->text;
        }
        case kDnsTypeTxt:
            return txt_text(packet.substr(data_offset, data_length));
        default:
            return other();
    }
}

Result<DnsResponse> parse_dns_response(std::string_view packet, uint16_t expected_id) {
    if (packet.size() < 12) return fail("dns response packet was shorter than the header");
    // The 12-byte check above is what allows the results at offsets 0, 4 and 6 to be used without
    // testing for failure.
    if (*read_dns_u16(packet, 0) != expected_id) return fail("dns response query id did not match");
    // The response code is the low four bits of byte 3; code 3 ends here as "name_error".
    if (const unsigned rcode = byte_at(packet, 3) & 0x0F; rcode != 0)
        return fail("dns server returned rcode " + dns_rcode_name(rcode));
    const uint16_t question_count = *read_dns_u16(packet, 4);
    const uint16_t answer_count = *read_dns_u16(packet, 6);

    std::size_t at = 12;
    for (unsigned i = 0; i < question_count; ++i) {
        auto name = read_dns_name(packet, at);
        if (!name) return fail(name.error());
        // Four bytes of type and class follow the question's name.
        at = name->end_offset + 4;
        if (at > packet.size()) return fail("dns question section overflowed packet length");
    }

    DnsResponse response{"no_error", answer_count, {}};
    for (unsigned i = 0; i < answer_count; ++i) {
        auto owner = read_dns_name(packet, at);
        if (!owner) return fail(owner.error());
        at = owner->end_offset;
        auto type = read_dns_u16(packet, at);
        if (!type) return fail(type.error());
        // Class and TTL are read only to prove they are there. Type, class, TTL and length take 2,
        // 2, 4 and 2 bytes, which puts the data 10 bytes on.
        if (auto record_class = read_dns_u16(packet, at + 2); !record_class) return fail(record_class.error());
        if (auto ttl = read_dns_u32(packet, at + 4); !ttl) return fail(ttl.error());
        auto data_length = read_dns_u16(packet, at + 8);
        if (!data_length) return fail(data_length.error());
        const std::size_t data_offset = at + 10;
        if (data_offset + *data_length > packet.size()) return fail("dns answer overflowed packet length");
        auto text = render_dns_answer(packet, data_offset, *data_length, *type);
        if (!text) return fail(text.error());
        response.answers.push_back(std::move(*text));
        // The step uses the declared length, not what rendering consumed, so unknown or compressed
        // data cannot shift the next record.
        at = data_offset + *data_length;
    }
    return response;
}

}  // namespace castellavor
