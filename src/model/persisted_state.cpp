/*
 * Converts the monitor state to and from JSON and keeps it in one file. Each schema names its
 * members once, and both reading and writing follow it; the outer schema reaches the two inner
 * ones through the JsonCodec of its map values. Loading checks the kind of file, its size and its
 * encoding before parsing, while saving serializes the whole state and replaces the file.
 */
#include "model/persisted_state.hpp"

#include "util/files.hpp"
#include "util/path_guard.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace castellavor {

// With every member required, one counter entry lacking, say, rx_packets fails the load of the
// whole state, since codec errors pass straight up.
const RecordSchema<TunnelCounterState>& tunnel_counter_state_schema() {
    static const RecordSchema<TunnelCounterState> schema{"TunnelCounterState", {
        record_field<&TunnelCounterState::rx_packets>("rx_packets", FieldRule::required),
        record_field<&TunnelCounterState::tx_packets>("tx_packets", FieldRule::required),
        record_field<&TunnelCounterState::observed_at_unix>("observed_at_unix", FieldRule::required),
    }};
    return schema;
}

// Absent members keep the struct's initial values: {} reads as no failures and not notified, and
// the array form [3] as three failures with the rest at their defaults.
const RecordSchema<FailureCounterState>& failure_counter_state_schema() {
    static const RecordSchema<FailureCounterState> schema{"FailureCounterState", {
        record_field<&FailureCounterState::consecutive_failures>("consecutive_failures", FieldRule::defaulted),
        record_field<&FailureCounterState::notified>("notified", FieldRule::defaulted),
        record_field<&FailureCounterState::last_status>("last_status", FieldRule::defaulted),
        record_field<&FailureCounterState::last_observed_at_unix>("last_observed_at_unix", FieldRule::defaulted),
    }};
    return schema;
}

// The order here fixes the written text and the array form, but not the reading of objects. After
// a change of name, the value under the old name is skipped as unknown and the default is used.
const RecordSchema<PersistedState>& persisted_state_schema() {
    static const RecordSchema<PersistedState> schema{"PersistedState", {
        record_field<&PersistedState::tunnel_counters>("tunnel_counters", FieldRule::defaulted),
        record_field<&PersistedState::failure_counters>("failure_counters", FieldRule::defaulted),
        record_field<&PersistedState::last_check_run_unix>("last_check_run_unix", FieldRule::defaulted),
        record_field<&PersistedState::last_results>("last_results", FieldRule::defaulted),
        record_field<&PersistedState::telegram_update_offset>("telegram_update_offset", FieldRule::defaulted),
        record_field<&PersistedState::radar_last_poll_unix>("radar_last_poll_unix", FieldRule::defaulted),
        record_field<&PersistedState::radar_interval_secs>("radar_interval_secs", FieldRule::defaulted),
    }};
    return schema;
}

Result<PersistedState> parse_persisted_state(std::string_view text) {
    return read_whole_record(text, persisted_state_schema());
}

std::string serialize_persisted_state(const PersistedState& state) {
    JsonWriter writer(JsonLayout::pretty);
    write_record(writer, state, persisted_state_schema());
    return writer.take();
}

Result<PersistedState> load_persisted_state(const std::string& path) {
    struct stat info;
    // stat resolves links, so the kind checks below judge the target, and a dangling link gives
    // the empty state.
    if (::stat(path.c_str(), &info) != 0) return PersistedState{};
    const std::string read_error = "failed to read persisted state " + path + ": ";
    if (S_ISDIR(info.st_mode)) return fail(read_error + os_error_text(EISDIR));
    // A device or a pipe in its place would be read for ever or never answer.
    if (!S_ISREG(info.st_mode)) return fail(read_error + "not a regular file");
    // Following a final link agrees with the stat call above.
    auto text = read_regular_file_at_most(path, kMaxPersistedStateBytes, FinalLink::follow);
    if (!text) return fail(read_error + text.error());
    // Checked ahead of the parser, so bad encoding is reported as a failed read, without a JSON
    // position.
    if (!is_valid_utf8(*text)) return fail(read_error + "stream did not contain valid UTF-8");
    auto state = parse_persisted_state(*text);
    if (!state) return fail("failed to parse persisted state " + path + ": " + state.error());
    return state;
}

Status save_persisted_state(const std::string& path, const PersistedState& state) {
    // The directory must exist before the file is written; its error is returned as it stands,
    // without the prefix used below.
    if (auto parent = ensure_parent_dir(path); !parent) return parent;
    // Nothing is merged with the previous file, so the caller must pass the complete state.
    if (auto written = write_file_atomically(path, serialize_persisted_state(state), 0600); !written)
        return fail("failed to write persisted state " + path + ": " + written.error());
    return ok();
}

}  // namespace castellavor
