#include "diagnostics/iperf_servers.hpp"

#include "util/process.hpp"
#include "util/text.hpp"

#include <string>

namespace castellavor {
namespace {

// Text only: any listener whose line holds ":<port>" counts, whoever it is.
bool something_listens_on(uint16_t port) {
    const std::string needle = ":" + std::to_string(port);
    auto listed = run_process(ProcessRequest{"ss", {"-H", "-ltn", "sport", "=", needle}, std::nullopt, {}});
    return listed && listed->succeeded() && listed->stdout_text().find(needle) != std::string::npos;
}

}  // namespace

Status ensure_iperf_server(uint16_t port) {
    if (something_listens_on(port)) return ok();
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
