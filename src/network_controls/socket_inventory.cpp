/*
 * Turns the socket listing of ss into rows that say which process and systemd unit hold a socket,
 * and carries out stop, start and restart requests against them. Each listing line is split into
 * words, its holders are looked up under the proc root for their unit, and the node's own rows are
 * marked protected, which clears their control flags. A posted request is first checked as text,
 * then matched against a newly taken listing, and only then handed to systemctl or kill. Nothing
 * is cached between calls: the process runner, proc root and own identity come in with the sources
 * argument.
 */
#include "network_controls/socket_inventory.hpp"

#include "util/files.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <unistd.h>

#include <algorithm>

namespace castellavor {
namespace {

constexpr std::string_view kProtectedText = "castellavor is protected in the web panel and cannot be controlled here";

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equals_ignoring_case(std::string_view left, std::string_view right) {
    return to_lower_ascii(left) == to_lower_ascii(right);
}

// Both views point into the ss text, so a holder must not outlive it; take_holder copies them into
// the entry's strings.
struct SocketHolder {
    std::string_view name;
    std::string_view pid;
};

// Every process ss names in `users:(("name",pid=N,fd=F),...)`, in its order.
std::vector<SocketHolder> holders_of(std::string_view users) {
    constexpr auto npos = std::string_view::npos;
    std::vector<SocketHolder> holders;
    std::size_t open = users.find("(\"");
    // In users:(("sshd",pid=812,fd=3)) the first opening is at 7 and the closing quote at 13, so
    // the name is the 4 characters from 9, "sshd", and the pid text runs from after "pid=" to the
    // comma, "812".
    while (open != npos) {
        const std::size_t name_end = users.find('"', open + 2);
        if (name_end == npos) break;
        const std::size_t next = users.find("(\"", name_end);
        // The search for the pid ends where the next holder begins; otherwise a holder printed
        // without a pid would take over its neighbour's.
        const std::string_view rest = users.substr(name_end, next == npos ? npos : next - name_end);
        SocketHolder holder{users.substr(open + 2, name_end - open - 2), {}};
        if (const std::size_t at = rest.find("pid="); at != npos) {
            const std::string_view digits = rest.substr(at + 4);
            holder.pid = digits.substr(0, digits.find_first_of(",)"));
        }
        holders.push_back(holder);
        open = next;
    }
    return holders;
}

// The last colon splits off the port, because an IPv6 address has colons of its own: "[::]:443"
// gives 443. A missing colon or a port that does not parse, such as "*", gives 0.
std::uint16_t local_port(std::string_view local_address) {
    const std::size_t colon = local_address.rfind(':');
    if (colon == std::string_view::npos) return 0;
    std::uint16_t port = 0;
    return parse_unsigned_decimal(local_address.substr(colon + 1), port) ? port : 0;
}

// The node itself, by name, by its usual unit, or by the pid and unit it knows as its own.
bool is_own_entry(const SocketInventoryEntry& entry, const SocketInventorySources& sources) {
    if (equals_ignoring_case(entry.process_name, "castellavor") ||
        equals_ignoring_case(entry.process_name, "castellavor_node") ||
        equals_ignoring_case(entry.service_unit, "castellavor-node.service"))
        return true;
    if (sources.own_pid > 0 && entry.pid == std::to_string(sources.own_pid)) return true;
    // The empty check keeps a row with no known unit from counting as the node's.
    return sources.own_unit && !entry.service_unit.empty() && equals_ignoring_case(entry.service_unit, *sources.own_unit);
}

// A child the node is starting holds the node's sockets until its program replaces it, so a
// socket the node is among the holders of is the node's, whoever ss names first.
void take_holder(SocketInventoryEntry& entry, std::string_view users, const SocketInventorySources& sources) {
    std::optional<SocketInventoryEntry> first;
    for (const SocketHolder& holder : holders_of(users)) {
        // The copy carries over the protocol, state and addresses already read from the line, so
        // replacing the entry with a candidate loses none of them.
        SocketInventoryEntry candidate = entry;
        candidate.process_name = holder.name;
        candidate.pid = holder.pid;
        candidate.service_unit = service_unit_of_pid(candidate.pid, sources.proc_root).value_or("");
        if (is_own_entry(candidate, sources)) {
            entry = std::move(candidate);
            return;
        }
        if (!first) first = std::move(candidate);
    }
    // With no holder that is the node's, the first one named stands for the socket; an empty
    // holder list leaves process, pid and unit empty.
    if (first) entry = std::move(*first);
}

std::optional<SocketInventoryEntry> parse_line(std::string_view line, const SocketInventorySources& sources) {
    const std::vector<std::string_view> words = split_white_space(line);
    // Six words are needed because the peer address is the sixth; words 2 and 3 are the queue
    // sizes and are passed over. The users word may be absent, and then the row is still listed,
    // without anything to control.
    if (words.size() < 6) return std::nullopt;
    SocketInventoryEntry entry;
    entry.protocol = words[0];
    entry.state = words[1];
    entry.local_address = words[4];
    entry.peer_address = words[5];
    const auto process = std::find_if(words.begin(), words.end(), [](std::string_view w) { return w.starts_with("users:"); });
    if (process != words.end()) take_holder(entry, *process, sources);
    entry.is_protected = is_own_entry(entry, sources);
    const bool has_unit = !entry.service_unit.empty();
    // Starting and restarting go through systemctl and need a unit, while stopping can also fall
    // back on a signal to the pid.
    entry.can_start = has_unit && !entry.is_protected;
    entry.can_restart = entry.can_start;
    entry.can_stop = (has_unit || !entry.pid.empty()) && !entry.is_protected;
    entry.port = local_port(entry.local_address);
    return entry;
}

// A name systemctl takes as one unit and never as an option.
bool is_plain_service_name(std::string_view unit) {
    if (!unit.ends_with(".service") || unit.starts_with("-")) return false;
    return std::all_of(unit.begin(), unit.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == ':' ||
               c == '.' || c == '_' || c == '-';
    });
}

// kill takes "-1" as every process and 1 is init: only a real, single other process may be named.
bool is_plain_process_id(std::string_view pid) {
    // A sign or space is refused before parsing. Leading zeros pass, so "0812" is accepted here,
    // but it is later compared as text with the listed "812" and finds no row.
    if (!all_digits(pid)) return false;
    std::uint64_t value = 0;
    return parse_unsigned_decimal(pid, value) && value > 1 && value <= 4194304;
}

}  // namespace

std::optional<std::string> service_unit_of_pid(std::string_view pid, const std::string& proc_root) {
    const std::string_view digits = trim(pid);
    // The digits become a path component, so this check also keeps slashes and dots out of the
    // path that is read.
    if (!all_digits(digits)) return std::nullopt;
    auto text = read_file(join_path(join_path(proc_root, digits), "cgroup"));
    if (!text) return std::nullopt;
    for (std::string_view line : split_lines(*text)) {
        const std::size_t colon = line.rfind(':');
        const std::string_view path = trim(colon == std::string_view::npos ? line : line.substr(colon + 1));
        std::string_view rest = path;
        // Walks the path from its end, so the innermost service wins:
        // "/system.slice/nginx.service/worker" tries "worker" first, then returns "nginx.service".
        // The first line of the file that has such a part decides.
        while (true) {
            const std::size_t slash = rest.rfind('/');
            const std::string_view part = trim(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
            if (part.ends_with(".service")) return std::string(part);
            if (slash == std::string_view::npos) break;
            rest = rest.substr(0, slash);
        }
    }
    return std::nullopt;
}

std::vector<SocketInventoryEntry> parse_socket_inventory(std::string_view ss_output, const SocketInventorySources& sources) {
    std::vector<SocketInventoryEntry> entries;
    for (std::string_view raw : split_lines(ss_output)) {
        const std::string_view line = trim(raw);
        if (line.empty()) continue;
        if (auto entry = parse_line(line, sources)) entries.push_back(std::move(*entry));
        // Tested after each line, so blank and too short lines do not use up the cap.
        if (entries.size() == kMaxSocketInventoryEntries) break;
    }
    return entries;
}

Result<std::vector<SocketInventoryEntry>> list_socket_inventory(const SocketInventorySources& sources) {
    // The n option keeps ports numeric, which local_port relies on, and H drops the header line,
    // which would otherwise be parsed as a socket.
    auto output = run_program_capture_through(sources.runner, "ss", {"-tulnpH"});
    if (!output) return fail(output.error());
    return parse_socket_inventory(*output, sources);
}


// A unit takes precedence over a pid when both are given. This function does not check the form of
// either or look them up in the inventory; control_listed_socket_process does that before calling
// it.
Result<std::string> control_socket_process(std::string_view action, const std::optional<std::string>& unit,
                                           const std::optional<std::string>& pid, bool is_protected,
                                           const ProcessRunner& runner) {
    if (is_protected) return fail(std::string(kProtectedText));
    const std::string verb = to_lower_ascii(trim(action));
    const bool has_unit = unit && !trim(*unit).empty();
    const bool has_pid = pid && !trim(*pid).empty();
    if (has_unit) {
        // The verb stands before the "--" in the systemctl call, so it has to be one of these
        // three words by then.
        if (verb != "stop" && verb != "start" && verb != "restart") return fail("unsupported socket action: " + verb);
        if (auto done = run_program_through(runner, "systemctl", {verb, "--", *unit}); !done) return fail(done.error());
        return verb + " requested for " + *unit;
    }
    if (has_pid) {
        if (verb != "stop") return fail("this process is not mapped to a systemd service, so only stop is available");
        // TERM asks the process to end and kill does not wait for it, so success means that the
        // signal was sent, not that the process is gone.
        if (auto done = run_program_through(runner, "kill", {"-TERM", "--", *pid}); !done) return fail(done.error());
        return "stop requested for pid " + *pid;
    }
    return fail("no controllable target was found for this app");
}

Result<std::string> control_listed_socket_process(std::string_view action, std::string_view unit, std::string_view pid,
                                                  const SocketInventorySources& sources) {
    if (!pid.empty() && !is_plain_process_id(pid)) return fail("invalid process id: " + std::string(pid));
    if (!unit.empty() && !is_plain_service_name(unit)) return fail("invalid service unit: " + std::string(unit));
    // With no target given, the call ends in the "no controllable target" refusal whatever the
    // action is, and ss is not run.
    if (unit.empty() && pid.empty()) return control_socket_process(action, std::nullopt, std::nullopt, false, sources.runner);

    // The node's own pid and unit are refused before ss runs, even when they hold no listed
    // socket.
    const bool own_pid = sources.own_pid > 0 && pid == std::to_string(sources.own_pid);
    const bool own_unit = sources.own_unit && !unit.empty() && equals_ignoring_case(unit, *sources.own_unit);
    if (own_pid || own_unit) return fail(std::string(kProtectedText));

    auto inventory = list_socket_inventory(sources);
    if (!inventory) return fail(inventory.error());
    // Both values must fit the same row: the pid of one service posted with the unit of another
    // matches nothing. A value that was not given does not narrow the search.
    const auto listed = std::find_if(inventory->begin(), inventory->end(), [&](const SocketInventoryEntry& entry) {
        return (unit.empty() || entry.service_unit == unit) && (pid.empty() || entry.pid == pid);
    });
    if (listed == inventory->end()) return fail("this process or unit is not in the current socket inventory");
    const bool is_protected = listed->is_protected;
    std::optional<std::string> given_unit;
    std::optional<std::string> given_pid;
    // Empty values stay unset. When both are set, the unit is what gets controlled, and the pid
    // has only helped to pick the row.
    if (!unit.empty()) given_unit = std::string(unit);
    if (!pid.empty()) given_pid = std::string(pid);
    return control_socket_process(action, given_unit, given_pid, is_protected, sources.runner);
}

}  // namespace castellavor
