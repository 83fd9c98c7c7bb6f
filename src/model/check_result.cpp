/*
 * Builds, reads and writes the outcome of a check run. New results go through one internal
 * builder, which normalizes the kind, masks secrets in the message and measures the duration;
 * stored results go through the schema and are masked again after reading. Single results and
 * lists share the same path, because the list codec reaches each element through
 * JsonCodec<CheckResult>, which calls the functions here. Status values are converted by position
 * in one text table, in both directions.
 */
#include "model/check_result.hpp"

#include "model/check_secrets.hpp"

#include <array>

namespace castellavor {
namespace {

// Must stay in CheckStatus order: up is 0, down 1, degraded 2. match_status casts an index to a
// status and check_status_text does the reverse.
constexpr std::array<std::string_view, 3> kStatusTexts{"up", "down", "degraded"};

// Compares exactly, so "Up" is an unknown variant. The error lists the accepted texts in table
// order.
Result<CheckStatus> match_status(const JsonCursor& cursor, const std::string& text) {
    for (std::size_t i = 0; i < kStatusTexts.size(); ++i)
        if (kStatusTexts[i] == text) return static_cast<CheckStatus>(i);
    return fail(cursor.error_here(unknown_variant_text(text, kStatusTexts.data(), kStatusTexts.size())));
}

// The object form {"down": null}: the name, a colon, null, and the closing brace.
Result<CheckStatus> read_status_object(JsonCursor& cursor) {
    if (auto entered = cursor.enter_object(); !entered) return fail(std::move(entered.error()));
    // A name that is not a string is still read as a token, so that a lexical error comes first
    // and the type error can name what was found.
    if (cursor.peek() != '"') {
        auto token = cursor.next_token();
        if (!token) return fail(std::move(token.error()));
        return fail(wrong_type_error(cursor, *token, "variant identifier"));
    }
    auto name = cursor.next_token();
    if (!name) return fail(std::move(name.error()));
    auto status = match_status(cursor, name->text);
    if (!status) return status;
    if (auto colon = cursor.member_colon(); !colon) return fail(std::move(colon.error()));
    auto value = cursor.next_token();
    if (!value) return fail(std::move(value.error()));
    if (value->kind != JsonTokenKind::null_value) return fail(wrong_type_error(cursor, *value, "unit"));
    // After the null just a closing brace is accepted. {"down": null, "up": null} stops at the
    // comma with "expected value", and text that ends here gets its own end-of-input message.
    const auto next = cursor.peek();
    if (!next) return fail(cursor.error_here("EOF while parsing an object"));
    if (*next != '}') return fail(cursor.error_at_next("expected value"));
    if (auto closed = cursor.close_object(); !closed) return fail(std::move(closed.error()));
    return status;
}

// Shared by both public builders. The clock is read in here, so duration_ms runs until the result
// is built; work done between the end of a probe and this call counts towards it.
CheckResult build(std::string_view check_id, std::string_view kind, CheckStatus status, std::string message,
                  uint64_t observed_at_unix, std::chrono::steady_clock::time_point started,
                  std::optional<uint64_t> latency_ms, IpVersion ip_version, std::optional<std::string> endpoint,
                  CheckDetails details) {
    CheckResult result;
    result.id = std::string(check_id);
    result.kind = result_kind_text(kind);
    result.status = status;
    // A result is kept and shown: the secrets its message quotes stay masked there.
    result.message = mask_quoted_secrets(message);
    result.observed_at_unix = observed_at_unix;
    // Measured on the monotonic clock, so a change of the system time during a probe does not
    // distort it. observed_at_unix is wall-clock time and must not be used for this difference.
    result.duration_ms = elapsed_whole_ms(started, std::chrono::steady_clock::now());
    result.latency_ms = latency_ms;
    result.ip_version = std::string(enum_json_text(ip_version));
    result.endpoint = std::move(endpoint);
    result.details = std::move(details);
    return result;
}

}  // namespace

std::string_view check_status_text(CheckStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

// Chooses the form by the next character without consuming it. Empty input and any start other
// than a brace or a quote fail at that character, so a number or a bare null is "expected value".
Result<CheckStatus> deserialize_check_status(JsonCursor& cursor) {
    const auto next = cursor.peek();
    if (!next) return fail(cursor.error_at_next("EOF while parsing a value"));
    if (*next == '{') return read_status_object(cursor);
    if (*next != '"') return fail(cursor.error_at_next("expected value"));
    auto token = cursor.next_token();
    if (!token) return fail(std::move(token.error()));
    return match_status(cursor, token->text);
}

const RecordSchema<CheckResult>& check_result_schema() {
    constexpr FieldRule kRequired = FieldRule::required;
    // For the three optional members: an object may leave them out, but an array finds its values
    // by position and needs a slot for each. Dropping latency_ms from an array would move
    // ip_version into its place.
    constexpr FieldRule kInArray = FieldRule::required_in_array;
    static const RecordSchema<CheckResult> schema{"CheckResult", {
        record_field<&CheckResult::id>("id", kRequired),
        record_field<&CheckResult::kind>("kind", kRequired),
        record_field<&CheckResult::status>("status", kRequired),
        record_field<&CheckResult::message>("message", kRequired),
        record_field<&CheckResult::observed_at_unix>("observed_at_unix", kRequired),
        record_field<&CheckResult::duration_ms>("duration_ms", kRequired),
        record_field<&CheckResult::latency_ms>("latency_ms", kInArray),
        record_field<&CheckResult::ip_version>("ip_version", kInArray),
        record_field<&CheckResult::endpoint>("endpoint", kInArray),
        record_field<&CheckResult::details>("details", kRequired),
    }};
    return schema;
}

// The length test comes first, so the loop never reads past either text and a mere prefix cannot
// match. Other kinds are returned unchanged, letter case included: "HTTP" stays "HTTP".
std::string result_kind_text(std::string_view kind) {
    constexpr std::string_view kLongName = "v2ray_simulation";
    if (kind.size() == kLongName.size()) {
        bool same = true;
        for (std::size_t i = 0; i < kind.size() && same; ++i) {
            char c = kind[i];
            // Folds ASCII letters by hand, independent of the locale: 'S' is 83, and 83 - 65 + 97
            // is 115, 's'.
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == kLongName[i];
        }
        if (same) return "v2ray";
    }
    return std::string(kind);
}

uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
    // Without this guard a negative difference would turn into a huge number in the unsigned cast.
    // Positive differences are cut, not rounded: 1999 microseconds give 1.
    if (now <= started) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

// Copies the message from a view, for callers that hold a literal or a borrowed text.
// build_check_result_owned takes over a string instead; the results are otherwise the same.
CheckResult build_check_result(std::string_view check_id, std::string_view kind, CheckStatus status,
                               std::string_view message, uint64_t observed_at_unix,
                               std::chrono::steady_clock::time_point started, std::optional<uint64_t> latency_ms,
                               IpVersion ip_version, std::optional<std::string> endpoint, CheckDetails details) {
    return build(check_id, kind, status, std::string(message), observed_at_unix, started, latency_ms, ip_version,
                 std::move(endpoint), std::move(details));
}

CheckResult build_check_result_owned(std::string_view check_id, std::string_view kind, CheckStatus status,
                                     std::string message, uint64_t observed_at_unix,
                                     std::chrono::steady_clock::time_point started,
                                     std::optional<uint64_t> latency_ms, IpVersion ip_version,
                                     std::optional<std::string> endpoint, CheckDetails details) {
    return build(check_id, kind, status, std::move(message), observed_at_unix, started, latency_ms, ip_version,
                 std::move(endpoint), std::move(details));
}

CheckResult clone_check_result(const CheckResult& result) { return result; }

// Masking belongs here and not in the callers, because the codec for lists of results reads its
// elements through this function too. A failed read is returned with its error untouched.
Result<CheckResult> deserialize_check_result(JsonCursor& cursor) {
    auto result = read_record(cursor, check_result_schema());
    // One kept before its secrets were masked is read masked.
    if (result) result->message = mask_quoted_secrets(result->message);
    return result;
}

// Text left after the array fails the whole call, even though the results before it were read.
Result<std::vector<CheckResult>> parse_check_results_json(std::string_view text) {
    JsonCursor cursor(text);
    auto results = JsonCodec<std::vector<CheckResult>>::read(cursor);
    if (!results) return results;
    if (auto end = cursor.expect_end(); !end) return fail(std::move(end.error()));
    return results;
}

// Uses the schema that reading uses, so a member added there is handled in both directions.
void write_check_result(JsonWriter& writer, const CheckResult& result) {
    write_record(writer, result, check_result_schema());
}

// The header declares this codec before write_check_result, so the body stands here, where that
// function is known. The list codec writes its elements through it.
void JsonCodec<CheckResult>::write(JsonWriter& writer, const CheckResult& result) {
    write_check_result(writer, result);
}

std::string serialize_check_result(const CheckResult& result, JsonLayout layout) {
    JsonWriter writer(layout);
    write_check_result(writer, result);
    return writer.take();
}

std::string serialize_check_results(const std::vector<CheckResult>& results, JsonLayout layout) {
    JsonWriter writer(layout);
    JsonCodec<std::vector<CheckResult>>::write(writer, results);
    return writer.take();
}

}  // namespace castellavor
