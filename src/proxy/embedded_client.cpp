/*
 * Runs the outside client program for one probe and returns an owner that stops it again.
 * start_embedded_xray checks the profile, finds the program and makes the account before any
 * process exists, then calls attempt_start for one candidate port after another. Each attempt
 * writes the configuration into a fresh directory, spawns the client and lets
 * wait_for_embedded_proxy watch both the process and its listeners. Cleanup belongs to
 * attempt_start until the guard is built and to EmbeddedXrayGuard from then on. The client's log
 * feeds the error text, and that text decides whether another port is tried.
 */
#include "proxy/embedded_client.hpp"

#include "proxy/client_config.hpp"
#include "proxy/share_link.hpp"
#include "tunnels/port_listeners.hpp"
#include "util/files.hpp"
#include "util/owned_scratch.hpp"
#include "util/path_guard.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

constexpr std::size_t kCandidatePorts = 8;
// Bounds on the wait for readiness, whatever the check's timeout: 300 ms is raised to 1500, 10000
// ms is lowered to 6000. With the pause below, the shortest wait allows about 15 looks.
constexpr uint64_t kMinReadyMs = 1500;
constexpr uint64_t kMaxReadyMs = 6000;
constexpr auto kReadyPause = std::chrono::milliseconds(100);
constexpr std::size_t kLogTailLines = 12;
constexpr std::size_t kLogTailChars = 1200;
constexpr std::size_t kAccountUserBytes = 8;
constexpr std::size_t kAccountPasswordBytes = 16;

uint64_t unix_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number; it becomes 0.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Errors are dropped because this runs while another error is being reported, and from the guard's
// destructor, where an escaping exception would end the program.
void remove_tree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Root's program must not be replaceable by anyone else: the file and every directory above
// it belong to root and are not writable by group or others (a sticky directory such as /tmp
// is fine: others cannot rename or remove what root owns in it).
Status check_root_owned_chain(const std::string& real_path) {
    // The path must be absolute with its links resolved: the loop ends only at "/", and stat
    // follows links, so a link's own directory would go unnoticed. "/usr/bin/xray" is followed by
    // "/usr/bin", "/usr" and "/".
    std::string path = real_path;
    bool is_file = true;
    while (true) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return fail(path + ": " + os_error_text(errno));
        if (info.st_uid != 0) return fail(path + " is not owned by root");
        // The first round looks at the program itself, where a sticky bit excuses nothing; the
        // exception holds for directories only.
        const bool sticky_dir = !is_file && (info.st_mode & S_ISVTX) != 0;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir)
            return fail(path + " is writable by group or others");
        if (path == "/") return ok();
        const std::size_t slash = path.rfind('/');
        // A slash at position 0 means the parent is the root; substr(0, 0) would give an empty
        // path instead.
        path = slash == 0 ? "/" : path.substr(0, slash);
        is_file = false;
    }
}

Status write_private_file(const std::string& path, std::string_view contents) {
    // O_EXCL refuses a name that already exists, a symbolic link included, so the contents only
    // ever go into a file made by this call. The mode is given at creation, which leaves no moment
    // when others could open it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(os_error_text(errno));
    if (const int error = write_whole_and_sync(fd.get(), contents, 0600); error != 0) return fail(os_error_text(error));
    return ok();
}

bool names_port_clash(const std::string& error) {
    const std::string lowered = to_lower_ascii(error);
    // Refusals for lack of rights are sorted out first because they can also contain "bind:" or
    // "failed to listen", and trying the next port is no remedy for them. "bind: permission
    // denied" gives false, "bind: address already in use" gives true. The client's own words get
    // here through the log tail that wait_for_embedded_proxy appends.
    if (lowered.find("operation not permitted") != std::string::npos || lowered.find("permission denied") != std::string::npos)
        return false;
    return lowered.find("failed to listen") != std::string::npos ||
           lowered.find("address already in use") != std::string::npos || lowered.find("bind:") != std::string::npos;
}

std::string remote_listener_text(const V2raySimulationCheck& check, const XrayProfile& profile) {
    return check.server_host.value_or(profile.address) + ":" + std::to_string(check.server_port.value_or(profile.port));
}

// The one account the run's entry takes. It reaches the client in its configuration file and
// curl on its standard input, never an argument list.
Result<ProxyAccount> new_entry_account() {
    auto user = random_hex_token(kAccountUserBytes);
    if (!user) return fail("failed to make an account for the embedded xray entry: " + user.error());
    auto password = random_hex_token(kAccountPasswordBytes);
    if (!password) return fail("failed to make an account for the embedded xray entry: " + password.error());
    return ProxyAccount{"castellavor-" + *user, *password};
}

// What stays the same over all attempts; only the port varies. Most members are references to
// locals and arguments of start_embedded_xray, so a plan must not outlive that call.
struct AttemptPlan {
    const V2raySimulationCheck& check;
    LocalEntryType entry;
    const std::string& proxy_host;
    const XrayProfile& profile;
    const ProxyAccount& account;
    const std::string& program;
    const EmbeddedClientPlaces& places;
};

// One start on one port. A failed attempt leaves no process and no directory behind.
Result<EmbeddedXrayGuard> attempt_start(const AttemptPlan& plan, uint16_t port) {
    // The node's scratch tag in the name: should the node die during the probe, the leftover
    // pass finds the share link's credentials here.
    std::string pattern =
        owned_scratch_pattern(plan.places.temp_dir, embedded_work_dir_prefix(plan.check.id, port, unix_now_ms()));
    // mkdtemp writes the final name into the buffer it is given, so the pattern must be a writable
    // string and is the real path afterwards.
    if (!::mkdtemp(pattern.data())) return fail("failed to create embedded xray work dir: " + os_error_text(errno));
    const std::string work_dir = pattern;  // mkdtemp made it 0700: config.json holds credentials (0600 too)
    // For failures before the guard exists. Once a client runs, its directory must go through the
    // guard, which stops the process first.
    const auto abandon = [&work_dir](std::string error) {
        remove_tree(work_dir);
        return fail(std::move(error));
    };

    auto config = build_xray_client_config(plan.check, plan.entry, plan.proxy_host, port, plan.profile, plan.account);
    if (!config) return abandon(config.error());
    const std::string config_path = join_path(work_dir, "config.json");
    if (auto written = write_private_file(config_path, xray_config_file_text(*config)); !written)
        return abandon("failed to write embedded xray config: " + written.error());

    // Both streams append, so what the client writes to one never overwrites the other.
    const std::string log_path = join_path(work_dir, "xray.log");
    UniqueFd out(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    if (!out.valid()) return abandon("failed to create embedded xray log file: " + os_error_text(errno));
    // Neither O_CREAT nor O_TRUNC is needed: the open above has just made the file empty.
    UniqueFd err(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!err.valid()) return abandon("failed to open embedded xray log file: " + os_error_text(errno));

    // The argument list names only the configuration file, so the credentials in it do not show in
    // the process list. The descriptors are lent: this process's copies close when the function
    // returns.
    auto child = spawn_background(BackgroundRequest{plan.program, {"run", "-c", config_path}, work_dir, out.get(), err.get()});
    if (!child) {
        const std::string prefix = "failed to execute " + plan.program + ": ";
        // The spawn error may already begin with this prefix; cutting it keeps the message from
        // saying twice that the start failed.
        const std::string cause = child.error().starts_with(prefix) ? child.error().substr(prefix.size()) : child.error();
        return abandon("failed to launch embedded xray: " + cause);
    }
    EmbeddedXrayGuard guard(work_dir, std::move(*child));
    if (auto ready = wait_for_embedded_proxy(guard, plan.proxy_host, port, plan.check.timeout_ms, log_path,
                                             plan.places.proc_root);
        !ready) {
        // The error already holds the log tail as text, so the log may vanish with the directory
        // here.
        guard.release();
        return fail(ready.error());
    }
    // The guard is moved into the result. The move empties the local one's directory name, so its
    // destructor does not delete the directory of the running client.
    return guard;
}

}  // namespace

EmbeddedClientPlaces default_embedded_client_places() {
    // The order of the paths is the order of the search. The third member is not given and keeps
    // its default, "/proc".
    return {{"/usr/local/x-ui/bin/xray-linux-amd64", "/usr/bin/xray", "/usr/local/bin/xray"}, system_temp_dir()};
}

void EmbeddedXrayGuard::release() {
    // The process is stopped before its directory goes, since a live client could still be using
    // the files there. An empty name marks a guard that was moved from or already released, and
    // clearing it keeps a second call from deleting anything.
    child_.stop();
    if (!work_dir_.empty()) remove_tree(work_dir_);
    work_dir_.clear();
}

// The id becomes part of a directory name, so a "/" in it must not survive as a separator. Id
// "a/é" with port 1080 and time 5 gives "castellavor-xray-a---1080-5-": one "-" for the slash, one
// for the two bytes of "é", one before the port.
std::string embedded_work_dir_prefix(std::string_view check_id, uint16_t port, uint64_t unix_ms) {
    std::string name = "castellavor-xray-";
    for (const char c : check_id) {
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // one "-" per character, not per byte
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        name += kept ? c : '-';
    }
    return name + "-" + std::to_string(port) + "-" + std::to_string(unix_ms) + "-";
}

std::vector<uint16_t> embedded_candidate_ports(uint16_t requested) {
    std::vector<uint16_t> ports;
    // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and never fail the
    // bound. A request for 65533 yields just 65533, 65534 and 65535.
    for (uint32_t port = requested; port <= 65535 && ports.size() < kCandidatePorts; ++port)
        ports.push_back(static_cast<uint16_t>(port));
    return ports;
}

Result<std::string> find_xray_program(const std::vector<std::string>& program_paths) {
    for (const auto& path : program_paths) {
        struct stat info {};
        // Paths that are missing or not regular files are passed over, but the first regular file
        // settles the search: if its ownership check fails, the call fails and later paths are not
        // tried.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        auto real = resolve_real_path(path);
        if (!real) return fail("embedded local Xray binary " + path + " cannot be checked: " + real.error());
        if (auto trusted = check_root_owned_chain(*real); !trusted)
            return fail("embedded local Xray binary " + path + " is not safe to run: " + trusted.error());
        return path;
    }
    return fail("could not find an Xray binary for embedded local-entry simulation");
}

std::string read_xray_log_tail(const std::string& log_path) {
    auto text = read_file(log_path);
    // A log with invalid UTF-8 counts as empty as a whole, since the tail ends up in a message
    // that is cut by characters.
    if (!text || !is_valid_utf8(*text)) return "";
    std::vector<std::string_view> kept;
    std::string_view rest = *text;
    // Lines are collected from the end, so a long log is not split in full, and then joined in
    // reverse to restore their order. For "a\n\nb\n" the loop sees "", "b", "" and "a", keeps "b"
    // and "a", and the result is "a\nb". The kept views point into text, which must live until the
    // join is done.
    while (!rest.empty() && kept.size() < kLogTailLines) {
        const std::size_t feed = rest.rfind('\n', rest.size() - 1);
        std::string_view line = feed == std::string_view::npos ? rest : rest.substr(feed + 1);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(0, feed);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!is_blank(line)) kept.push_back(line);
    }
    std::string joined;
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) joined += (joined.empty() ? "" : "\n") + std::string(*line);
    return truncate_chars(trim(joined), kLogTailChars);
}

Status wait_for_embedded_proxy(EmbeddedXrayGuard& guard, const std::string& host, uint16_t port, uint64_t timeout_ms,
                               const std::string& log_path, const std::string& proc_root) {
    const std::string endpoint = host + ":" + std::to_string(port);
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::clamp(timeout_ms, kMinReadyMs, kMaxReadyMs));
    const auto log_suffix = [&log_path] {
        const std::string tail = read_xray_log_tail(log_path);
        return tail.empty() ? std::string() : " | log: " + tail;
    };
    // Something that answers on the port proves nothing: anybody may listen there first.
    bool taken = false;  // the last look found a listener of anybody else's on the port
    while (true) {
        // The order within a round matters: readiness first, so there is at least one look
        // whatever the deadline; then the exit, so a dead client is reported with its status and
        // not as a timeout; the deadline last. A failed read of the tables is no verdict and
        // simply leads to another round.
        auto listeners = port_listeners(proc_root, guard.child().pid(), port);
        if (listeners && listeners->only_holder()) return ok();
        // Overwritten at each successful look, so a foreign listener that has gone away is not
        // blamed when the wait ends.
        if (listeners) taken = listeners->others > 0;
        auto exited = guard.child().poll_exit();
        if (!exited) return fail("failed to inspect embedded xray process: " + exited.error());
        if (*exited)
            return fail("embedded local Xray exited before the proxy became ready (status: " + **exited + ")" + log_suffix());
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("embedded local Xray did not become ready on " + endpoint +
                        (taken ? "; another program listens on port " + std::to_string(port) : "") + log_suffix());
        std::this_thread::sleep_for(kReadyPause);
    }
}

Result<EmbeddedXray> start_embedded_xray(const V2raySimulationCheck& check, LocalEntryType entry,
                                         const std::string& proxy_host, uint16_t requested_port,
                                         CheckDetails& details, const EmbeddedClientPlaces& places) {
    auto profile = parse_xray_profile(check.profile_import);
    if (!profile) return fail(profile.error());
    // The checks that need no process come first, so a profile that cannot work leaves neither a
    // directory nor a client behind.
    if (profile->kind != check.proxy_type)
        return fail("embedded local Xray profile type mismatch: monitor expects " +
                    std::string(enum_json_text(check.proxy_type)) + ", but the saved profile is " +
                    std::string(enum_json_text(profile->kind)));
    if (profile->kind == ProxyType::shadowsocks && profile->plugin)
        return fail("embedded local Xray does not support Shadowsocks SIP003 plugins yet; use a plugin-free ss:// link "
                    "or a manually managed local proxy entry");
    auto program = find_xray_program(places.program_paths);
    if (!program) return fail(program.error());
    const std::string remote_listener = remote_listener_text(check, *profile);
    auto account = new_entry_account();
    if (!account) return fail(account.error());

    const AttemptPlan plan{check, entry, proxy_host, *profile, *account, *program, places};
    std::vector<uint16_t> attempted;
    std::string last_error;
    for (const uint16_t port : embedded_candidate_ports(requested_port)) {
        attempted.push_back(port);
        auto guard = attempt_start(plan, port);
        if (guard) {
            // The details are written only after a successful start, so failed attempts leave no
            // trace in them. The port_retry entry appears only when the client ended up on another
            // port than the requested one.
            details["embedded_local_entry"] = true;
            details["embedded_local_entry_mode"] = std::string(enum_json_text(entry));
            details["embedded_local_entry_binary"] = *program;
            details["embedded_local_entry_profile"] = std::string(enum_json_text(profile->kind));
            details["embedded_remote_listener"] = remote_listener;
            details["embedded_local_entry_requested_port"] = requested_port;
            if (port != requested_port) details["embedded_local_entry_port_retry"] = port;
            // The plan still refers to the account moved from here, which is fine only because the
            // function returns and makes no further attempt.
            return EmbeddedXray{std::move(*guard), port, std::move(*account)};
        }
        last_error = guard.error();
        // Only a port clash is worth another port; a cause such as a rejected configuration would
        // come back on the next one.
        if (!names_port_clash(last_error)) break;
    }
    if (last_error.empty()) last_error = "embedded local Xray failed to start";
    // After a single attempt the cause stands alone. After several, the message lists the ports,
    // such as "1080, 1081", followed by the last attempt's error.
    if (attempted.size() == 1) return fail(last_error);
    std::string ports;
    for (const uint16_t port : attempted) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
    return fail("embedded local Xray failed across local ports " + ports + ": " + last_error);
}

}  // namespace castellavor
