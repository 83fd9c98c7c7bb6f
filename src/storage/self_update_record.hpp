#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

enum class SelfUpdateState { Started, Succeeded, Failed };

// The outcome of the last self-update, kept in a file of the data directory so that the panel
// still shows it after a reload and after the restart a successful update ends with.
struct SelfUpdateRecord {
    SelfUpdateState state = SelfUpdateState::Started;
    std::string error;  // the failure's one line; empty unless Failed
    uint64_t at_unix = 0;
};

// Where the record of the data directory lives.
std::string self_update_record_path(const std::string& data_dir);

// Replaces the record in one rename: a reader sees the old record or the new one, never half.
Status write_self_update_record(const std::string& path, const SelfUpdateRecord& record);

// The record, or none when there is no file or it does not read as one.
std::optional<SelfUpdateRecord> read_self_update_record(const std::string& path);

// A record still marked Started when the service starts belongs to a run the service did not
// live through (a successful one is marked before its restart): it becomes a failure.
Status close_interrupted_self_update(const std::string& path);

}  // namespace castellavor
