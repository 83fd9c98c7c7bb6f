#pragma once

// The embedded local client: when a V2Ray-family monitor names a loopback local entry where
// nothing listens, the probe starts the outside client program with a configuration built from
// the monitor's share link, in a private work directory, for the length of one probe. Its
// local entry takes only an account made for the run, and it counts as ready only while the
// client alone listens on its port: another account may reach, or bind, a loopback port too.

#include "model/check_result.hpp"
#include "model/proxy_check.hpp"
#include "proxy/client_config.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// Where the client program is looked for and where work directories go. The service uses
// default_embedded_client_places(); tests point them elsewhere.
struct EmbeddedClientPlaces {
    std::vector<std::string> program_paths;  // the first existing regular file is used
    std::string temp_dir;
    std::string proc_root = "/proc";  // where the client's listeners are read
};

// The packaged install places of the client program, and the system's temporary directory.
// (A copy under the web server's root is not searched: root would run a file that the web
// server's user may be able to replace.)
EmbeddedClientPlaces default_embedded_client_places();

// Owns a started client: releasing it kills the process (unless it was seen to end), reaps it
// and removes the work directory with everything in it. Released once, at the latest when it goes.
class EmbeddedXrayGuard {
public:
    EmbeddedXrayGuard(std::string work_dir, BackgroundChild child)
        : work_dir_(std::move(work_dir)), child_(std::move(child)) {}
    EmbeddedXrayGuard(EmbeddedXrayGuard&& other) noexcept
        : work_dir_(std::exchange(other.work_dir_, {})), child_(std::move(other.child_)) {}
    EmbeddedXrayGuard& operator=(EmbeddedXrayGuard&& other) = delete;
    ~EmbeddedXrayGuard() { release(); }

    const std::string& work_dir() const { return work_dir_; }
    BackgroundChild& child() { return child_; }
    void release();

private:
    std::string work_dir_;
    BackgroundChild child_;
};

struct EmbeddedXray {
    EmbeddedXrayGuard guard;
    uint16_t port = 0;     // where the client listens
    ProxyAccount account;  // the only one its entry takes, random, made for this run
};

// Parses the saved profile, finds the program, and tries the requested port and the next seven
// while the client's failure names a port clash. On success writes the embedded_* details.
// `proxy_host` is where the client listens: an address, so that the probe reaches that listener
// and no other.
Result<EmbeddedXray> start_embedded_xray(const V2raySimulationCheck& check, LocalEntryType entry,
                                         const std::string& proxy_host, uint16_t requested_port,
                                         CheckDetails& details, const EmbeddedClientPlaces& places);

// Polls the kernel's tables until the client alone listens on the port (a listener of anybody
// else's there is never taken for it, and is named when the wait ends), the client exits or the
// deadline (timeout_ms held between 1.5 and 6 seconds) passes.
Status wait_for_embedded_proxy(EmbeddedXrayGuard& guard, const std::string& host, uint16_t port, uint64_t timeout_ms,
                               const std::string& log_path, const std::string& proc_root);

// The last 12 non-blank lines of the client's log, trimmed, cut to 1200 characters; empty when
// the log cannot be read.
std::string read_xray_log_tail(const std::string& log_path);

// The first program path that is an existing regular file, after checking that it and every
// directory above it belong to root and cannot be changed by anyone else.
Result<std::string> find_xray_program(const std::vector<std::string>& program_paths);

// "castellavor-xray-<check id, characters other than letters, digits and _ as ->-<port>-<ms>-";
// the work directory's name goes on with the node's scratch tag, "-" and mkdtemp's six characters.
std::string embedded_work_dir_prefix(std::string_view check_id, uint16_t port, uint64_t unix_ms);

// The candidate local ports: the requested one and the next seven, none above 65535.
std::vector<uint16_t> embedded_candidate_ports(uint16_t requested);

}  // namespace castellavor
