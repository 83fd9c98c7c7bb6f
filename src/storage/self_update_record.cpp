/*
 * Keeps the outcome of the latest self-update in one small JSON file. Writing replaces the whole
 * record, and reading gives nothing unless the file holds all three fields in the expected types
 * and a known state. close_interrupted_self_update joins the two: it turns a record still marked
 * as started into a failed one.
 */
#include "storage/self_update_record.hpp"

#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>

namespace castellavor {
namespace {

struct SelfUpdateStateName {
    SelfUpdateState state;
    std::string_view name;
};

// Both lookups below use this table, so a written name reads back as the same state. A new state
// needs an entry here, or it would be stored as "failed".
constexpr std::array kSelfUpdateStateNames = {
    SelfUpdateStateName{SelfUpdateState::Started, "started"},
    SelfUpdateStateName{SelfUpdateState::Succeeded, "succeeded"},
    SelfUpdateStateName{SelfUpdateState::Failed, "failed"},
};

std::string_view self_update_state_name(SelfUpdateState state) {
    for (const SelfUpdateStateName& entry : kSelfUpdateStateNames)
        if (entry.state == state) return entry.name;
    return "failed";
}

std::optional<SelfUpdateState> self_update_state_named(std::string_view name) {
    for (const SelfUpdateStateName& entry : kSelfUpdateStateNames)
        if (entry.name == name) return entry.state;
    return std::nullopt;
}

}  // namespace

std::string self_update_record_path(const std::string& data_dir) { return join_path(data_dir, "self_update.json"); }

Status write_self_update_record(const std::string& path, const SelfUpdateRecord& record) {
    const nlohmann::json value = {{"state", self_update_state_name(record.state)},
                                  {"error", record.error},
                                  {"at_unix", record.at_unix}};
    // Mode 0600 lets only the file's owner read and write it.
    return write_file_atomically(path, json_compact(value) + "\n", 0600);
}

std::optional<SelfUpdateRecord> read_self_update_record(const std::string& path) {
    const auto text = read_file(path);
    if (!text) return std::nullopt;
    const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) return std::nullopt;
    const auto state = value.find("state");
    const auto error = value.find("error");
    const auto at = value.find("at_unix");
    // The types are checked first because get would throw on a mismatch. A time of -1 or 1.5 is
    // not an unsigned integer and rejects the whole record.
    if (state == value.end() || !state->is_string() || error == value.end() || !error->is_string() ||
        at == value.end() || !at->is_number_unsigned())
        return std::nullopt;
    const auto known = self_update_state_named(state->get<std::string>());
    if (!known) return std::nullopt;
    return SelfUpdateRecord{*known, error->get<std::string>(), at->get<uint64_t>()};
}

Status close_interrupted_self_update(const std::string& path) {
    const auto record = read_self_update_record(path);
    // A missing or unreadable record and a finished one are left alone. Call this only while no
    // update is running, as it would mark that one failed.
    if (!record || record->state != SelfUpdateState::Started) return ok();
    return write_self_update_record(
        path, SelfUpdateRecord{SelfUpdateState::Failed, "the service stopped before the update ended", unix_now()});
}

}  // namespace castellavor
