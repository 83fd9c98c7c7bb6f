#pragma once

// The monitor state that survives a restart: per check its last run time, last result, failure
// counter and (for tunnels) the previous interface counters; for the node the Telegram update
// offset and the radar timing. Mirrored in monitor_state.json in the data directory.

#include "model/check_result.hpp"
#include "model/json_record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

struct TunnelCounterState {
    uint64_t rx_packets = 0;
    uint64_t tx_packets = 0;
    uint64_t observed_at_unix = 0;
    bool operator==(const TunnelCounterState&) const = default;
};

struct FailureCounterState {
    uint32_t consecutive_failures = 0;
    bool notified = false;
    std::optional<CheckStatus> last_status;
    uint64_t last_observed_at_unix = 0;
    bool operator==(const FailureCounterState&) const = default;
};

// The maps are keyed by check id and kept in ascending byte order of the ids.
struct PersistedState {
    std::map<std::string, TunnelCounterState> tunnel_counters;
    std::map<std::string, FailureCounterState> failure_counters;
    std::map<std::string, uint64_t> last_check_run_unix;
    std::map<std::string, CheckResult> last_results;
    int64_t telegram_update_offset = 0;
    uint64_t radar_last_poll_unix = 0;
    uint64_t radar_interval_secs = 0;
    bool operator==(const PersistedState&) const = default;
};

const RecordSchema<TunnelCounterState>& tunnel_counter_state_schema();
const RecordSchema<FailureCounterState>& failure_counter_state_schema();
const RecordSchema<PersistedState>& persisted_state_schema();

template <>
struct JsonCodec<TunnelCounterState> {
    static Result<TunnelCounterState> read(JsonCursor& cursor) { return read_record(cursor, tunnel_counter_state_schema()); }
    static void write(JsonWriter& writer, const TunnelCounterState& state) {
        write_record(writer, state, tunnel_counter_state_schema());
    }
};

template <>
struct JsonCodec<FailureCounterState> {
    static Result<FailureCounterState> read(JsonCursor& cursor) {
        return read_record(cursor, failure_counter_state_schema());
    }
    static void write(JsonWriter& writer, const FailureCounterState& state) {
        write_record(writer, state, failure_counter_state_schema());
    }
};

// Far above what thousands of checks with their last results take.
inline constexpr uint64_t kMaxPersistedStateBytes = 64 * 1024 * 1024;

// A missing (or unreachable) file gives the empty state. Only a regular file of at most
// kMaxPersistedStateBytes is read. Errors: "failed to read persisted state <path>: ..." (with
// "not a regular file" or "file is too large") and "failed to parse persisted state <path>:
// <JSON error with position>".
Result<PersistedState> load_persisted_state(const std::string& path);

// Writes the whole state (pretty) to a temporary file beside `path`, flushes it to disk and
// renames it over `path` (mode 0600), so a failed save leaves the previous file as it was.
// Error: "failed to write persisted state <path>: ...", or that of creating the parent directory.
Status save_persisted_state(const std::string& path, const PersistedState& state);

// The file's text: the seven members in declaration order, pretty, no final line feed.
std::string serialize_persisted_state(const PersistedState& state);

// Reads the file's text; only whitespace may follow the value.
Result<PersistedState> parse_persisted_state(std::string_view text);

}  // namespace castellavor
