/*
 * Turns the JSON text of a monitor definition into a typed variant and back. Since the kind
 * decides how the other members are read but may come last in an object, reading takes two passes:
 * the first finds the kind and keeps the remaining values as raw slices, the second reads those
 * slices with the record reader of that kind. The kind is not stored separately; it is the index
 * of the variant alternative, so CheckKind, the Payload list and the kind texts must keep the same
 * order. Writing visits the variant and picks the schema by overload.
 */
#include "model/check_definition.hpp"

#include "model/json_writer.hpp"
#include "util/text.hpp"

#include <array>
#include <type_traits>

namespace castellavor {
namespace {

// The accepted kind texts in the order the unknown-variant error lists them; the last one is
// the second name of v2ray.
constexpr std::array<std::string_view, 13> kKindTexts{"icmp", "tcp", "udp", "ssh", "sftp", "http", "https",
                                                      "dns", "rdp", "ftp", "tunnel", "v2ray", "v2ray_simulation"};

// The payload alternatives stand in CheckKind order, so the alternative's index is the kind.
static_assert(std::variant_size_v<CheckDefinition::Payload> == 12);
// These asserts pin positions 4, 6 and 11 along with the count. Moving a kind means moving its
// enumerator, its alternative and its text together, since the casts between index and kind go by
// position.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(CheckKind::sftp), CheckDefinition::Payload>,
                             SftpPayload>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(CheckKind::https), CheckDefinition::Payload>,
                             HttpsPayload>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(CheckKind::v2ray_simulation),
                                                        CheckDefinition::Payload>,
                             V2raySimulationCheck>);

// Alternative is named by the caller because the record type alone can be ambiguous: an SshCheck
// could become an SshPayload or an SftpPayload, and is itself no alternative of the variant. A
// failed record passes its error through unchanged.
template <class Alternative, class Record>
Result<CheckDefinition> wrap(Result<Record> record) {
    if (!record) return fail(std::move(record.error()));
    CheckDefinition definition{Alternative{std::move(*record)}};
    // Checked here because both input forms and all twelve kinds pass through this function.
    if (!is_valid_utf8(check_id(definition))) return fail("check id is not valid UTF-8");
    return definition;
}

// The switch has no default, so compilers that warn about unhandled enumerators can point at a
// newly added kind. The return after it covers values outside the enumeration.
Result<CheckDefinition> read_payload(CheckKind kind, const BufferedPayload& payload) {
    switch (kind) {
        case CheckKind::icmp: return wrap<IcmpCheck>(deserialize_icmp_check(payload));
        case CheckKind::tcp: return wrap<SocketCheck>(deserialize_socket_check(payload));
        case CheckKind::udp: return wrap<UdpCheck>(deserialize_udp_check(payload));
        case CheckKind::ssh: return wrap<SshPayload>(deserialize_ssh_check(payload));
        case CheckKind::sftp: return wrap<SftpPayload>(deserialize_ssh_check(payload));
        case CheckKind::http: return wrap<HttpPayload>(deserialize_web_check(payload));
        case CheckKind::https: return wrap<HttpsPayload>(deserialize_web_check(payload));
        case CheckKind::dns: return wrap<DnsCheck>(deserialize_dns_check(payload));
        case CheckKind::rdp: return wrap<RdpCheck>(deserialize_rdp_check(payload));
        case CheckKind::ftp: return wrap<FtpCheck>(deserialize_ftp_check(payload));
        case CheckKind::tunnel: return wrap<TunnelCheck>(deserialize_tunnel_check(payload));
        case CheckKind::v2ray_simulation: return wrap<V2raySimulationCheck>(deserialize_v2ray_simulation_check(payload));
    }
    return fail("unknown check kind");
}

// Overloads for the visitor in serialize_check_definition. The argument only selects the schema by
// its type; HttpPayload and HttpsPayload both convert to const WebCheck& and so share one
// overload.
const RecordSchema<IcmpCheck>& schema_of(const IcmpCheck&) { return icmp_check_schema(); }
const RecordSchema<SocketCheck>& schema_of(const SocketCheck&) { return socket_check_schema(); }
const RecordSchema<UdpCheck>& schema_of(const UdpCheck&) { return udp_check_schema(); }
const RecordSchema<SshCheck>& schema_of(const SshCheck&) { return ssh_check_schema(); }
const RecordSchema<WebCheck>& schema_of(const WebCheck&) { return web_check_schema(); }
const RecordSchema<DnsCheck>& schema_of(const DnsCheck&) { return dns_check_schema(); }
const RecordSchema<RdpCheck>& schema_of(const RdpCheck&) { return rdp_check_schema(); }
const RecordSchema<FtpCheck>& schema_of(const FtpCheck&) { return ftp_check_schema(); }
const RecordSchema<TunnelCheck>& schema_of(const TunnelCheck&) { return tunnel_check_schema(); }
const RecordSchema<V2raySimulationCheck>& schema_of(const V2raySimulationCheck&) {
    return v2ray_simulation_check_schema();
}

// The record is taken as the schema's type, so a payload of a shared record is written as that record.
template <class Record>
void write_members(JsonWriter& writer, const RecordSchema<Record>& schema, const std::type_identity_t<Record>& record) {
    write_record_members(writer, record, schema);
}

// Object form: every member but the kind is kept whole (checked and held to the nesting limit),
// because the kind may stand last.
Result<CheckDefinition> read_object_form(JsonCursor& cursor) {
    if (auto entered = cursor.enter_object(); !entered) return fail(std::move(entered.error()));
    BufferedPayload payload;
    // Taken after entering the object, so the later pass over the slices continues at the nesting
    // depth the values really have.
    payload.depth = cursor.depth();
    std::optional<CheckKind> kind;
    bool first = true;
    while (true) {
        auto name = cursor.next_member_name(first);
        if (!name) return fail(std::move(name.error()));
        if (!*name) break;
        if (**name == "kind") {
            // A second "kind" is refused even when it repeats the same value. Other names are not
            // compared in this loop; they are collected in document order, repeats included.
            if (kind) return fail(cursor.error_here(duplicate_field_text("kind")));
            if (auto colon = cursor.member_colon(); !colon) return fail(std::move(colon.error()));
            auto tag = read_check_kind_tag(cursor);
            if (!tag) return fail(std::move(tag.error()));
            kind = *tag;
            continue;
        }
        if (auto colon = cursor.member_colon(); !colon) return fail(std::move(colon.error()));
        // Moves the cursor past white space so that begin is the first byte of the value. In
        // {"id":"a","kind":"icmp"} begin is 6 and the offset after the skip is 9, giving the
        // three-byte slice "a" with its quotes.
        cursor.peek();
        const std::size_t begin = cursor.offset();
        if (auto skipped = cursor.skip_value(true); !skipped) return fail(std::move(skipped.error()));
        payload.members.push_back({std::move(**name), cursor.text().substr(begin, cursor.offset() - begin)});
    }
    if (auto closed = cursor.close_object(); !closed) return fail(std::move(closed.error()));
    // Tested after the closing brace, so a syntax error anywhere in the object is reported before
    // a missing kind.
    if (!kind) return fail(cursor.error_here(missing_field_text("kind")));
    payload.source = cursor.text();
    payload.end_offset = cursor.offset();
    return read_payload(*kind, payload);
}

// Array form: the kind first, then the payload's members by position.
Result<CheckDefinition> read_array_form(JsonCursor& cursor) {
    if (auto entered = cursor.enter_array(); !entered) return fail(std::move(entered.error()));
    BufferedPayload payload;
    payload.array_form = true;
    payload.depth = cursor.depth();
    bool first = true;
    auto has_kind = cursor.next_element(first);
    if (!has_kind) return fail(std::move(has_kind.error()));
    // An empty array is closed before the missing kind is reported.
    if (!*has_kind) {
        if (auto closed = cursor.close_array(); !closed) return fail(std::move(closed.error()));
        return fail(cursor.error_here(missing_field_text("kind")));
    }
    auto kind = read_check_kind_tag(cursor);
    if (!kind) return fail(std::move(kind.error()));
    while (true) {
        auto more = cursor.next_element(first);
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        cursor.peek();
        const std::size_t begin = cursor.offset();
        if (auto skipped = cursor.skip_value(true); !skipped) return fail(std::move(skipped.error()));
        payload.elements.push_back(cursor.text().substr(begin, cursor.offset() - begin));
    }
    if (auto closed = cursor.close_array(); !closed) return fail(std::move(closed.error()));
    payload.source = cursor.text();
    payload.end_offset = cursor.offset();
    return read_payload(*kind, payload);
}

}  // namespace

// The match is exact, including letter case. Index 4 gives sftp by the cast; index 12, the second
// name, has no enumerator of its own and is mapped to v2ray_simulation, as is index 11.
Result<CheckKind> read_check_kind_tag(JsonCursor& cursor) {
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    if (token->kind != JsonTokenKind::string) return fail(wrong_type_error(cursor, *token, "variant identifier"));
    for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
        if (kKindTexts[i] == token->text)
            return i == kKindTexts.size() - 1 ? CheckKind::v2ray_simulation : static_cast<CheckKind>(i);
    }
    return fail(cursor.error_here(unknown_variant_text(token->text, kKindTexts.data(), kKindTexts.size())));
}

Result<CheckDefinition> deserialize_check_definition(JsonCursor& cursor) {
    const auto next = cursor.peek();
    if (next == '{') return read_object_form(cursor);
    if (next == '[') return read_array_form(cursor);
    // Neither an object nor an array. Reading the token first lets malformed or empty text give
    // its own syntax error; a well-formed scalar such as 5 then gets the type error naming what
    // was found.
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    return fail(cursor.error_here(invalid_type_text(describe_found(*token), "internally tagged enum CheckDefinition")));
}

Result<CheckDefinition> parse_check_definition(std::string_view text) {
    JsonCursor cursor(text);
    auto definition = deserialize_check_definition(cursor);
    if (!definition) return definition;
    if (auto end = cursor.expect_end(); !end) return fail(std::move(end.error()));
    return definition;
}

// The kind is written by hand because it is not a member of any record. Text read with
// "v2ray_simulation" comes back out as "v2ray", so a round trip keeps the meaning but not always
// the bytes.
std::string serialize_check_definition(const CheckDefinition& definition) {
    JsonWriter writer(JsonLayout::pretty);
    writer.begin_object();
    writer.key("kind");
    writer.string(check_kind_name(definition));
    std::visit([&](const auto& record) { write_members(writer, schema_of(record), record); }, definition.payload);
    writer.end_object();
    return writer.take();
}

std::string_view check_kind_text(CheckKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

CheckKind check_kind(const CheckDefinition& definition) { return static_cast<CheckKind>(definition.payload.index()); }

std::string_view check_kind_name(const CheckDefinition& definition) { return check_kind_text(check_kind(definition)); }

// Returns a reference into the definition, valid while the definition lives and its payload is not
// replaced. The lambda's explicit return type matters: without it the id would be copied and the
// reference would dangle.
const std::string& check_id(const CheckDefinition& definition) {
    return std::visit([](const auto& record) -> const std::string& { return record.id; }, definition.payload);
}

// This and the two accessors below compile only while every alternative has the member under the
// same name and type, so a new record must carry id, interval_secs, timeout_ms and ip_version.
uint64_t check_interval_secs(const CheckDefinition& definition) {
    return std::visit([](const auto& record) { return record.interval_secs; }, definition.payload);
}

uint64_t check_timeout_ms(const CheckDefinition& definition) {
    return std::visit([](const auto& record) { return record.timeout_ms; }, definition.payload);
}

IpVersion check_ip_version(const CheckDefinition& definition) {
    return std::visit([](const auto& record) { return record.ip_version; }, definition.payload);
}

}  // namespace castellavor
