#pragma once

// The outcome of one run of one check, and its three-valued verdict. Results live in the
// persisted state (pretty JSON) and in every snapshot (a compact JSON array).

#include "model/check_values.hpp"
#include "model/json_record.hpp"
#include "model/json_writer.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

enum class CheckStatus { up, down, degraded };

// "up", "down" or "degraded".
std::string_view check_status_text(CheckStatus status);

// A string naming the status, or an object with exactly that one member whose value is null.
Result<CheckStatus> deserialize_check_status(JsonCursor& cursor);

template <>
struct JsonCodec<CheckStatus> {
    static Result<CheckStatus> read(JsonCursor& cursor) { return deserialize_check_status(cursor); }
    static void write(JsonWriter& writer, CheckStatus status) { writer.string(check_status_text(status)); }
};

// Probe-specific facts, kept (and written) in ascending byte order of their names.
using CheckDetails = std::map<std::string, nlohmann::json>;

struct CheckResult {
    std::string id;
    std::string kind;
    CheckStatus status = CheckStatus::up;
    std::string message;
    uint64_t observed_at_unix = 0;
    uint64_t duration_ms = 0;
    std::optional<uint64_t> latency_ms;
    std::optional<std::string> ip_version;  // "ipv4", "ipv6" or "any"; a stored result may lack it
    std::optional<std::string> endpoint;
    CheckDetails details;
    bool operator==(const CheckResult&) const = default;
};

const RecordSchema<CheckResult>& check_result_schema();

// The two builders, the only places a result is made from scratch. `observed_at_unix` is the
// wall clock read when the probe started, `started` the monotonic instant taken just after. The
// message keeps the stored secrets it quotes masked (mask_quoted_secrets).
CheckResult build_check_result(std::string_view check_id, std::string_view kind, CheckStatus status,
                               std::string_view message, uint64_t observed_at_unix,
                               std::chrono::steady_clock::time_point started, std::optional<uint64_t> latency_ms,
                               IpVersion ip_version, std::optional<std::string> endpoint, CheckDetails details);
CheckResult build_check_result_owned(std::string_view check_id, std::string_view kind, CheckStatus status,
                                     std::string message, uint64_t observed_at_unix,
                                     std::chrono::steady_clock::time_point started,
                                     std::optional<uint64_t> latency_ms, IpVersion ip_version,
                                     std::optional<std::string> endpoint, CheckDetails details);

// A deep copy (the result owns everything it holds, so this is a plain copy).
CheckResult clone_check_result(const CheckResult& result);

// Whole milliseconds from `started` to `now`; 0 when `now` is earlier.
uint64_t elapsed_whole_ms(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now);

// The kind a result stores: "v2ray_simulation" in any letter case becomes "v2ray".
std::string result_kind_text(std::string_view kind);

// One result at the cursor: an object (members in any order, others skipped) or an array of
// all ten members. Every error carries its position. A message kept before secrets were masked
// in it is read masked.
Result<CheckResult> deserialize_check_result(JsonCursor& cursor);

template <>
struct JsonCodec<CheckResult> {
    static Result<CheckResult> read(JsonCursor& cursor) { return deserialize_check_result(cursor); }
    static void write(JsonWriter& writer, const CheckResult& result);
};

// The results of a snapshot: one JSON array of results, in their order.
Result<std::vector<CheckResult>> parse_check_results_json(std::string_view text);

// Writers: all ten members in declaration order, details in byte order of their names.
void write_check_result(JsonWriter& writer, const CheckResult& result);
std::string serialize_check_result(const CheckResult& result, JsonLayout layout);
std::string serialize_check_results(const std::vector<CheckResult>& results, JsonLayout layout);

// Sets the member "status" of a JSON object under construction, replacing one already there.
template <class Json>
void insert_check_status_field(Json& object, CheckStatus status) {
    object["status"] = std::string(check_status_text(status));
}

}  // namespace castellavor
