/*
 * Wraps the ip and wg programs for the tunnel code and turns their exit and output into a value or
 * an error text. The ip helpers differ in how arguments go in and what comes back, while the wg
 * helpers also set a time limit on the process.
 */
#include "tunnels/ip_programs.hpp"

#include "util/text.hpp"

namespace castellavor {
namespace {

// `wg` only computes or draws a key, or hands a configuration to the interface; one that hangs
// must hold neither the request that asked nor a monitor's run (and its key copy on disk).
constexpr std::chrono::seconds kWgTimeLimit{30};

}  // namespace

Result<std::string> run_ip(const ArgList& args) { return run_program_output("ip", args); }

Status run_ip_status(ArgList args) { return run_program_output_args("ip", std::move(args)); }

// The commands go through standard input, which keeps any key in them out of the process's
// argument list.
Status run_ip_batch(std::string commands) {
    auto output = run_program_output_stdin("ip", {"-batch", "-"}, std::move(commands));
    if (!output) return fail(output.error());
    return ok();
}

Status run_ip_teardown_command(const ArgList& args) {
    auto outcome = run_process(ProcessRequest{"ip", args, std::nullopt, {}});
    if (!outcome) return fail(outcome.error());
    if (outcome->succeeded()) return ok();
    // Standard error is preferred as the message, and standard output is used only when that is
    // blank.
    const std::string error = outcome->stderr_trimmed();
    if (!error.empty()) return fail(error);
    return fail(std::string(trim(outcome->stdout_text())));
}

Result<std::string> run_wg_command(std::string_view subcommand, std::optional<std::string> input) {
    const std::string sub(subcommand);
    // Input is optional because subcommands differ: "wg genkey" needs none, while "wg pubkey"
    // reads the private key from standard input.
    ProcessRequest request{"wg", {sub}, std::move(input), {}};
    request.time_limit = kWgTimeLimit;
    auto outcome = run_process(request);
    if (!outcome) {
        return fail("failed to execute wg " + sub + ": " + start_failure_cause("wg", outcome.error()));
    }
    if (!outcome->succeeded()) {
        std::string error = outcome->stderr_trimmed();
        if (!error.empty()) return fail(std::move(error));
        // Used only when wg printed no error. A process ended by a signal has no exit code of its
        // own, so the signal number is named instead.
        const std::string status = outcome->exited_normally ? std::to_string(outcome->exit_code)
                                                            : "signal " + std::to_string(outcome->signal);
        return fail("wg " + sub + " exited with status " + status);
    }
    std::string key(trim(outcome->stdout_text()));
    // A blank output is an error even after a successful exit, so callers never receive an empty
    // key.
    if (key.empty()) return fail("wg " + sub + " returned an empty value");
    return key;
}

Status run_wg_setconf(const std::string& interface, const std::string& config_path) {
    ProcessRequest request{"wg", {"setconf", interface, config_path}, std::nullopt, {}};
    request.time_limit = kWgTimeLimit;
    auto outcome = run_process(request);
    if (!outcome) return fail(outcome.error());
    // Tested before the general failure so that the message names the 30 s limit; a process
    // stopped for taking too long may have written nothing to standard error.
    if (outcome->timed_out) return fail("wg setconf did not finish within " + std::to_string(kWgTimeLimit.count()) + " s");
    if (!outcome->succeeded()) return fail(outcome->stderr_trimmed());
    return ok();
}

}  // namespace castellavor
