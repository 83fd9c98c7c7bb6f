/*
 * Checks the DNS query builder and the response parser against packets put together byte by byte
 * in memory. The expected queries are spelled out as bytes, while the responses come from small
 * helpers that nest: a header, then a question, then records whose owner is a pointer back to the
 * question name. The parser tests feed those packets in whole, cut short or bent into loops, and
 * compare the rendered text or the exact error text. Offsets matter throughout: the header takes
 * 12 bytes, so the first name starts at offset 12.
 */
#include "probes/dns_wire.hpp"

#include <gtest/gtest.h>

#include <set>

namespace castellavor {
namespace {

// Takes integers so that zero bytes can stand anywhere in the packet; a plain string literal would
// end at the first one when turned into a std::string. The cast keeps the low eight bits, so 0xC0
// arrives as that bit pattern even where char is signed.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// A response header: id, flags, QDCOUNT, ANCOUNT, no authority or additional records.
std::string header(uint16_t id, uint16_t flags, uint16_t questions, uint16_t answers) {
    // Numbers go high byte first: flags 0x8180 become 0x81, 0x80. The two counts fill only their
    // low byte, so they must stay below 256.
    return bytes({id >> 8, id & 0xFF, flags >> 8, flags & 0xFF, 0, questions, 0, answers, 0, 0, 0, 0});
}

// Puts a length byte before each label: {"example", "com"} gives 7 example 3 com 0, which is 13
// bytes. The labels are not checked, so a test can't rely on this helper to reject a long one.
std::string name(std::initializer_list<std::string_view> labels) {
    std::string out;
    for (auto label : labels) {
        out += static_cast<char>(label.size());
        out += label;
    }
    // The terminator is added as a char; the literal "\0" would count as an empty string and add
    // nothing.
    return out + '\0';
}

// The owner must already be in wire form, either a full name or a pointer. After the type come
// class 1, a time to live of 0x0E10 = 3600 seconds and the two-byte data length taken from the
// data itself.
std::string record(std::string owner, uint16_t type, std::string data) {
    return owner + bytes({type >> 8, type & 0xFF, 0, 1, 0, 0, 0x0E, 0x10, static_cast<int>(data.size() >> 8),
                          static_cast<int>(data.size() & 0xFF)}) +
           data;
}

// The answer to a query for example.com, with the question echoed and answers pointing at it.
std::string answer_packet(uint16_t id, uint16_t type, std::initializer_list<std::string> records_data) {
    // Flags 0x8180 mark a response with rcode 0 in the low four bits. The question holds the type
    // in a single byte, so this helper suits types below 256.
    std::string packet = header(id, 0x8180, 1, static_cast<uint16_t>(records_data.size())) +
                         name({"example", "com"}) + bytes({0, type, 0, 1});
    // 0xC0, 12 is a compression pointer: the two top bits mark it and the other fourteen give
    // offset 12, where the question name begins.
    for (const auto& data : records_data) packet += record(bytes({0xC0, 12}), type, data);
    return packet;
}

TEST(DnsQuery, FixedIdGivesTheExactWireBytes) {
    // The literals are split because a hex escape takes in every hex digit after it: "\x03com"
    // would swallow the c.
    const std::string expected = bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x07" "example" "\x03" "com" +
                                 bytes({0, 0, 28, 0, 1});
    EXPECT_EQ(build_dns_query(0x1234, "example.com", kDnsTypeAaaa).value(), expected);
    // Surrounding white space and trailing dots change nothing.
    EXPECT_EQ(build_dns_query(0x1234, "  example.com.. ", kDnsTypeAaaa).value(), expected);
    // Names are sent as they stand: no change of case.
    EXPECT_NE(build_dns_query(0x1234, "Example.com", kDnsTypeAaaa).value(), expected);
}

TEST(DnsQuery, InternationalNamesAreAskedForInTheirAsciiForm) {
    // The length byte counts the converted label: "xn--bcher-kva" has 13 characters, hence 0x0d.
    const std::string expected = bytes({0, 9, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "\x0d" "xn--bcher-kva" "\x07" "example" +
                                 bytes({0, 0, 1, 0, 1});
    EXPECT_EQ(build_dns_query(9, "bücher.example", kDnsTypeA).value(), expected);
}

TEST(DnsQuery, RootAndInvalidLabels) {
    // The root name is a lone zero byte after the header, so this query is 12 + 1 + 4 = 17 bytes
    // long.
    const std::string root = bytes({0, 7, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1});
    EXPECT_EQ(build_dns_query(7, "", kDnsTypeNs).value(), root);
    EXPECT_EQ(build_dns_query(7, "...", kDnsTypeNs).value(), root);
    // Only trailing dots are dropped. An empty label between two dots is an error, since its zero
    // length byte would end the name early.
    EXPECT_EQ(build_dns_query(7, "a..b", kDnsTypeA).error(), "invalid dns label length in a..b");
    // 63 is the longest label, as the two top bits of the length byte are taken by pointers. 64
    // must fail and 63 must pass.
    const std::string long_label(64, 'x');
    EXPECT_EQ(build_dns_query(7, long_label + ".com", kDnsTypeA).error(), "invalid dns label length in " + long_label + ".com");
    EXPECT_TRUE(build_dns_query(7, std::string(63, 'x') + ".com", kDnsTypeA).has_value());
}

TEST(DnsQuery, IdsComeFromTheRandomSource) {
    std::set<uint16_t> ids;
    for (int i = 0; i < 16; ++i) ids.insert(dns_query_id());
    // Sixteen random draws from 65536 values hardly ever repeat, so asking for nine different ones
    // leaves ample room for chance.
    EXPECT_GT(ids.size(), 8u);  // a time-and-pid id would repeat within one second
}

TEST(DnsResponseParse, RendersEveryRecordType) {
    struct Case {
        uint16_t type;
        std::string data;
        std::string text;
    };
    // For IPv6 the longest run of zero groups shrinks to "::" while a lone zero group stays, as in
    // 2001:db8:0:1::1. Text strings are joined without a separator, and one that claims 9 bytes
    // but has 3 yields those 3. Data that doesn't fit its type, such as five bytes for an IPv4
    // address, falls back to the type_N_len_N form.
    const std::vector<Case> cases = {
        {kDnsTypeA, bytes({192, 0, 2, 10}), "192.0.2.10"},
        {kDnsTypeAaaa, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        {kDnsTypeAaaa, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}), "2001:db8:0:1::1"},
        {kDnsTypeAaaa, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), "2001:db8:0:1:1:1:1:1"},
        {kDnsTypeAaaa, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}), "::ffff:192.0.2.1"},
        {kDnsTypeAaaa, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {kDnsTypeCname, name({"www", "example", "org"}), "www.example.org"},
        {kDnsTypeNs, bytes({0xC0, 12}), "example.com"},
        {kDnsTypeMx, bytes({0, 10}) + name({"mail"}) , "10 mail"},
        {kDnsTypeMx, bytes({0, 5, 4, 'm', 'a', 'i', 'l', 0xC0, 12}), "5 mail.example.com"},
        {kDnsTypeTxt, bytes({5, 'h', 'e', 'l', 'l', 'o', 6, ' ', 'w', 'o', 'r', 'l', 'd'}), "hello world"},
        {kDnsTypeTxt, "", ""},
        {kDnsTypeTxt, bytes({9, 'c', 'u', 't'}), "cut"},
        {33, std::string(20, 'z'), "type_33_len_20"},
        {kDnsTypeA, bytes({1, 2, 3, 4, 5}), "type_1_len_5"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_dns_response(answer_packet(9, c.type, {c.data}), 9);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->rcode, "no_error");
        EXPECT_EQ(parsed->answer_count, 1);
        EXPECT_EQ(parsed->answers, std::vector<std::string>{c.text});
    }
}

TEST(DnsResponseParse, RefusesBrokenAndHostilePackets) {
    struct Case {
        std::string label;
        std::string packet;
        std::string error;
    };
    const std::string good = answer_packet(9, kDnsTypeA, {bytes({192, 0, 2, 1})});
    std::string claims_more = good;
    // Byte 7 is the low half of the answer count. With three answers claimed and one present,
    // reading the second owner name starts exactly at the end of the packet.
    claims_more[7] = 3;
    std::string self_pointer = header(9, 0x8180, 0, 1) + bytes({0xC0, 12});
    // Offset 12 points to 14 and 14 points back to 12, so a check that only compares a pointer
    // with its own position would not stop here.
    std::string two_pointer_loop = header(9, 0x8180, 0, 1) + bytes({0xC0, 14, 0xC0, 12});
    // Each packet breaks at one place, and the message tells which read noticed it. In "cut record
    // header" the type and class are complete but one byte of the four-byte time to live is left,
    // hence read_u32; in "cut type" a single byte is left, hence read_u16.
    const std::vector<Case> cases = {
        {"short", good.substr(0, 11), "dns response packet was shorter than the header"},
        {"wrong id", good, "dns response query id did not match"},
        {"name error", header(9, 0x8183, 0, 0), "dns server returned rcode name_error"},
        {"refused", header(9, 0x8185, 0, 0), "dns server returned rcode refused"},
        {"rcode 9", header(9, 0x8189, 0, 0), "dns server returned rcode unknown"},
        {"claims more", claims_more, "dns name offset exceeded packet length"},
        {"self pointer", self_pointer, "dns name contained a compression loop"},
        {"pointer loop", two_pointer_loop, "dns name contained a compression loop"},
        {"cut pointer", header(9, 0x8180, 0, 1) + bytes({0xC0}), "dns compression pointer exceeded packet length"},
        {"cut label", header(9, 0x8180, 0, 1) + bytes({5, 'a', 'b'}), "dns label exceeded packet length"},
        {"question overflow", header(9, 0x8180, 1, 0) + name({"a"}) + bytes({0, 1}), "dns question section overflowed packet length"},
        {"cut record header", header(9, 0x8180, 0, 1) + bytes({0, 0, 1, 0, 1, 0}), "read_u32 exceeded packet length"},
        {"cut type", header(9, 0x8180, 0, 1) + bytes({0, 0}), "read_u16 exceeded packet length"},
        {"cut data", good.substr(0, good.size() - 1), "dns answer overflowed packet length"},
        {"short mx", answer_packet(9, kDnsTypeMx, {bytes({0, 1})}), "dns mx record was too short"},
        {"mx name outside", answer_packet(9, kDnsTypeMx, {bytes({0, 1, 0xC0, 0xFF})}), "dns name offset exceeded packet length"},
    };
    for (const auto& c : cases) {
        // Only the "wrong id" case asks for 10. The others must match the id 9 in their header, or
        // they would not reach the fault they are meant to show.
        auto parsed = parse_dns_response(c.packet, c.label == "wrong id" ? 10 : 9);
        ASSERT_FALSE(parsed.has_value()) << c.label;
        EXPECT_EQ(parsed.error(), c.error) << c.label;
    }
}

TEST(DnsResponseParse, NamesFollowPointersAndReportWhereTheyEnd) {
    // The layout is example.com at 12 to 24, the label www at 25 to 28, the pointer at 29 and 30,
    // and a root name at 31, for 32 bytes in all.
    const std::string packet = header(1, 0, 0, 0) + name({"example", "com"}) + bytes({3, 'w', 'w', 'w', 0xC0, 12, 0});
    auto plain = read_dns_name(packet, 12);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->text, "example.com");
    EXPECT_EQ(plain->end_offset, 25u);
    auto pointed = read_dns_name(packet, 25);
    ASSERT_TRUE(pointed.has_value());
    EXPECT_EQ(pointed->text, "www.example.com");
    EXPECT_EQ(pointed->end_offset, 31u);  // just after the pointer, not after the target
    auto root = read_dns_name(packet, 31);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->text, ".");
    EXPECT_EQ(read_dns_name(packet, 32).error(), "dns name offset exceeded packet length");
    // 0xFF can't occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD; the
    // readable byte after it is kept.
    EXPECT_EQ(read_dns_name(bytes({2, 0xFF, 'a', 0}), 0)->text, "\xEF\xBF\xBD" "a");
}

TEST(DnsResponseParse, ReadsBigEndianNumbersWithinThePacket) {
    const std::string packet = bytes({0x01, 0x02, 0x03, 0x04, 0x05});
    EXPECT_EQ(read_dns_u16(packet, 3).value(), 0x0405);
    EXPECT_EQ(read_dns_u16(packet, 4).error(), "read_u16 exceeded packet length");
    EXPECT_EQ(read_dns_u32(packet, 1).value(), 0x02030405u);
    EXPECT_EQ(read_dns_u32(packet, 2).error(), "read_u32 exceeded packet length");
    // An offset far past the end must fail too: a check written as size minus offset would wrap
    // around in unsigned arithmetic and let it through.
    EXPECT_EQ(read_dns_u32(packet, 99).error(), "read_u32 exceeded packet length");
}

}  // namespace
}  // namespace castellavor
