/*
 * Gathers host name, CPU model, kernel and usable processor count from system files and commands,
 * and keeps the last known values in a JSON cache. The collector takes fresh readings, reads the
 * cache, merges the two field by field and writes the result back, so a value that cannot be read
 * now survives to the next run. A failed reading is therefore not an error in itself. The
 * processor count joins two limits, the affinity set and the cgroup quota.
 */
#include "probes/hardware_snapshot.hpp"

#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_text.hpp"
#include "util/processors.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>

namespace castellavor {
namespace {

struct CachedHardware {
    std::string hostname;
    HardwareSnapshot snapshot;
};

std::string string_member(const nlohmann::json& object, const char* name) {
    const auto member = object.find(name);
    return member != object.end() && member->is_string() ? member->get<std::string>() : std::string();
}

// A member of the wrong type reads as empty; anything but an object gives no cached values.
CachedHardware read_hardware_cache(const std::string& path) {
    CachedHardware cached;
    auto text = read_file(path);
    if (!text) return cached;
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so ends at the next check.
    const nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (!document.is_object()) return cached;
    cached.hostname = string_member(document, "hostname");
    const auto hardware = document.find("hardware");
    if (hardware == document.end() || !hardware->is_object()) return cached;
    cached.snapshot.cpu_model = string_member(*hardware, "cpu_model");
    cached.snapshot.kernel = string_member(*hardware, "kernel");
    const auto count = hardware->find("cpu_count");
    // Only a whole number that fits 32 bits is taken: -1, 4.5 or 4294967296 leave the count at 0,
    // which means unknown.
    if (count != hardware->end() && count->is_number_unsigned() &&
        count->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
        cached.snapshot.cpu_count = static_cast<std::uint32_t>(count->get<std::uint64_t>());
    return cached;
}

Status write_hardware_cache(const std::string& path, const HostHardware& merged) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent path, and then there is no directory to create.
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error)
            return fail("failed to create hardware cache directory " + parent.string() + ": " +
                        os_error_text(error.value()));
    }
    nlohmann::ordered_json document;
    document["hostname"] = merged.hostname;
    document["hardware"] = nlohmann::ordered_json{{"cpu_model", merged.snapshot.cpu_model},
                                                  {"cpu_count", merged.snapshot.cpu_count},
                                                  {"kernel", merged.snapshot.kernel}};
    // read_hardware_cache does not look at this member, so a cached value is used however old it
    // is.
    document["collected_at_unix"] = unix_now();
    // The writer replaces invalid UTF-8, so the serialisation error of the format cannot occur.
    const std::string text = json_pretty(document);
    // Through a temporary file, so a crash never leaves half a cache behind.
    if (auto written = write_file_atomically(path, text, 0600); !written)
        return fail("failed to write hardware cache " + path + ": " + written.error());
    return ok();
}

// "quota period" of a cpu.max file as whole processors; nothing for "max" or an unreadable file.
std::optional<std::uint64_t> cpu_max_limit(const std::string& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    const std::vector<std::string_view> words = split_white_space(*text);
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    // In "max 100000" the first word is no number, so the file sets no limit. The test for a zero
    // period guards the division below.
    if (words.size() < 2 || !parse_unsigned_decimal(words[0], quota) || !parse_unsigned_decimal(words[1], period) ||
        period == 0)
        return std::nullopt;
    // Rounds down, but never below one: "250000 100000" gives 2, and "50000 100000" gives 1
    // instead of 0.
    return std::max<std::uint64_t>(1, quota / period);
}

// The smallest quota on the process's cgroup v2 path, from its own cgroup up to the root.
std::optional<std::uint64_t> cgroup_cpu_limit(const HardwareSources& sources) {
    auto cgroups = read_file(sources.proc_self_cgroup);
    if (!cgroups) return std::nullopt;
    std::optional<std::uint64_t> limit;
    for (const std::string_view line : split_lines(*cgroups)) {
        // The cgroup v2 entry has the form "0::/path"; lines of v1 hierarchies carry another
        // number or a controller name and are passed over.
        if (!line.starts_with("0::/")) continue;
        std::string relative(trim(line.substr(4)));  // "" for the root cgroup
        while (true) {
            // For "0::/a/b" the loop reads cpu.max in a/b, then in a, then in the root itself.
            // Every level counts, because a quota on an ancestor also binds the groups below it.
            const std::string dir = relative.empty() ? sources.cgroup_root : join_path(sources.cgroup_root, relative);
            if (const auto here = cpu_max_limit(join_path(dir, "cpu.max"))) limit = limit ? std::min(*limit, *here) : *here;
            // Tested after the read, so the root directory has its turn before the loop ends.
            if (relative.empty()) break;
            const std::size_t slash = relative.rfind('/');
            relative = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        }
    }
    return limit;
}

}  // namespace

Result<std::string> run_command_trimmed(std::string_view program, const ArgList& args) {
    auto output = run_program_capture(program, args);
    if (!output) return fail(output.error());
    return std::string(trim(*output));
}

std::optional<std::string> first_nonblank_command_output(const std::vector<CommandLine>& commands) {
    for (const auto& [program, args] : commands) {
        // A command that cannot start, exits with an error or prints only white space passes the
        // turn to the next one. Commands after the first success are not run.
        auto output = run_command_trimmed(program, args);
        if (output && !output->empty()) return std::move(*output);
    }
    return std::nullopt;
}

std::string read_first_nonblank_file(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        auto text = read_file(path);
        if (!text || !is_valid_utf8(*text)) continue;
        const std::string_view trimmed = trim(*text);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return {};
}

std::string prefer_fresh_text(std::string_view fresh, std::string_view cached) {
    const std::string_view trimmed = trim(fresh);
    return std::string(trimmed.empty() ? cached : trimmed);
}

HardwareSnapshot clone_hardware_snapshot(const HardwareSnapshot& snapshot) { return snapshot; }

std::string cpu_model_from_cpuinfo(std::string_view cpuinfo) {
    for (const std::string_view line : split_lines(cpuinfo)) {
        // Splits at the first colon, so a value may hold further colons. Trimming the key removes
        // the tab that cpuinfo puts before the colon.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (to_lower_ascii(trim(line.substr(0, colon))) != "model name") continue;
        const std::string_view value = trim(line.substr(colon + 1));
        if (!value.empty()) return std::string(value);
    }
    return {};
}

std::uint32_t available_cpu_count(const HardwareSources& sources) {
    const std::uint32_t affinity = affinity_cpu_count();
    // Returned before any quota is applied, so that the collector sees 0 as unknown and falls back
    // to the cached count.
    if (affinity == 0) return 0;
    const auto limit = cgroup_cpu_limit(sources);
    // An affinity of 8 with a quota of 2 gives 2. The minimum cannot exceed the 32-bit affinity
    // count, so the cast loses nothing.
    return limit ? static_cast<std::uint32_t>(std::min<std::uint64_t>(affinity, *limit)) : affinity;
}

Result<HostHardware> collect_hardware_snapshot(const std::string& cache_path, const HardwareSources& sources) {
    auto cpuinfo = read_file(sources.proc_cpuinfo);
    const std::string fresh_model =
        cpuinfo && is_valid_utf8(*cpuinfo) ? cpu_model_from_cpuinfo(*cpuinfo) : std::string();
    const std::uint32_t fresh_count = available_cpu_count(sources);
    // The second set of flags serves where uname refuses the first or prints nothing for it.
    const std::string fresh_kernel =
        first_nonblank_command_output({{sources.uname_program, {"-srmo"}}, {sources.uname_program, {"-a"}}})
            .value_or("");
    std::string fresh_hostname = first_nonblank_command_output({{sources.hostname_program, {}}}).value_or("");
    if (fresh_hostname.empty()) fresh_hostname = read_first_nonblank_file({sources.etc_hostname});

    // Has to be read before write_hardware_cache replaces the file, or the older values would be
    // lost.
    const CachedHardware cached = read_hardware_cache(cache_path);
    HostHardware merged;
    merged.snapshot.cpu_model = prefer_fresh_text(fresh_model, cached.snapshot.cpu_model);
    merged.snapshot.kernel = prefer_fresh_text(fresh_kernel, cached.snapshot.kernel);
    // Zero means unknown on both sides, so the merged count stays 0 when neither source knows it.
    merged.snapshot.cpu_count = fresh_count != 0 ? fresh_count : cached.snapshot.cpu_count;
    merged.hostname = prefer_fresh_text(fresh_hostname, cached.hostname);

    if (auto written = write_hardware_cache(cache_path, merged); !written) return fail(written.error());
    return merged;
}

}  // namespace castellavor
