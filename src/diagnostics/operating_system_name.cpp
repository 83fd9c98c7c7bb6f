/*
 * Finds a display name for the host by trying sources in turn: the os-release file, then the uname
 * program, then a fixed word. Each source yields nothing when it is unreadable or empty, which
 * hands control to the next, so the caller gets a non-empty name without an error path.
 */
#include "diagnostics/operating_system_name.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

namespace castellavor {
namespace {

// The value after `key` when the line starts with it, with every double quote at either end
// removed; blanks and single quotes stay.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
    if (!line.starts_with(key)) return std::nullopt;
    // The result is a view into the line, so it must be copied before the text goes away.
    std::string_view value = line.substr(key.size());
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return value;
}

std::optional<std::string> uname_name(const std::string& uname_program) {
    auto run = run_process(ProcessRequest{uname_program, {"-sr"}, std::nullopt, {}});
    if (!run || !run->succeeded()) return std::nullopt;
    std::string name(trim(run->stdout_text()));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

std::optional<std::string> os_name_from_os_release(std::string_view text) {
    std::string pretty, name, version;
    for (std::string_view line : split_lines(text)) {
        // The "=" in each key keeps VERSION_ID= from matching VERSION=. A key given twice keeps
        // its last value, and an empty PRETTY_NAME="" counts as absent below.
        if (auto value = value_of(line, "PRETTY_NAME=")) pretty = *value;
        else if (auto value = value_of(line, "NAME=")) name = *value;
        else if (auto value = value_of(line, "VERSION=")) version = *value;
    }
    if (!pretty.empty()) return pretty;
    if (!name.empty() && !version.empty()) return name + " " + version;
    if (!name.empty()) return name;
    return std::nullopt;
}

std::string operating_system_name(const std::string& os_release_path, const std::string& uname_program) {
    if (auto text = read_file(os_release_path); text && is_valid_utf8(*text))
        if (auto name = os_name_from_os_release(*text)) return *name;
    if (auto name = uname_name(uname_program)) return *name;
    return "Linux";
}

}  // namespace castellavor
