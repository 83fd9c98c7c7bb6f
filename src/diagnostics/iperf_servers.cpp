#include "diagnostics/iperf_servers.hpp"

#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <unistd.h>

#include <optional>

#include <string>

namespace castellavor {
namespace {

// Who listens on the port, as `ss` lists it: nobody, this node's user, or only other accounts
// (one of whose ids is given). Any account may bind the port first while the node restarts;
// that listener is no server of the node's, and peers' tests would measure it.
struct PortListener {
    bool found = false;
    std::optional<std::string> other_account;
};

PortListener listener_on(uint16_t port) {
    const std::string needle = ":" + std::to_string(port);
    auto listed = run_process(ProcessRequest{"ss", {"-H", "-ltne", "sport", "=", needle}, std::nullopt, {}});
    PortListener listener;
    if (!listed || !listed->succeeded()) return listener;
    const std::string own_uid = std::to_string(::geteuid());
    const std::string text = listed->stdout_text();
    for (std::string_view line : split_lines(text)) {
        if (line.find(needle) == std::string_view::npos) continue;
        listener.found = true;
        // ss names the owner only when it is not root.
        std::string uid = "0";
        for (std::string_view word : split_white_space(line))
            if (word.starts_with("uid:")) uid = std::string(word.substr(4));
        if (uid == own_uid) return PortListener{true, std::nullopt};
        listener.other_account = uid;
    }
    return listener;
}

}  // namespace

Status ensure_iperf_server(uint16_t port) {
    const PortListener listener = listener_on(port);
    if (listener.other_account)
        return fail("TCP port " + std::to_string(port) + " is held by another account (uid " + *listener.other_account +
                    "), not by an iperf3 server of this node");
    if (listener.found) return ok();
    auto started = run_process(ProcessRequest{"iperf3", {"-s", "-D", "-p", std::to_string(port)}, std::nullopt, {}});
    if (!started) return fail("failed to launch local iperf3 server: " + start_failure_cause("iperf3", started.error()));
    if (started->succeeded()) return ok();
    if (std::string err = started->stderr_trimmed(); !err.empty()) return fail(err);
    if (std::string out(trim(started->stdout_text())); !out.empty()) return fail(out);
    return fail("iperf3 server could not be started");
}

Status start_local_iperf_servers() {
    if (auto upload = ensure_iperf_server(kIperfUploadPort); !upload) return upload;
    return ensure_iperf_server(kIperfDownloadPort);
}

}  // namespace castellavor
