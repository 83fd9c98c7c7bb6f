#pragma once

// The tunnel manager's use of `ip` and `wg`: one process per command, started directly, success
// on exit status 0, the trimmed standard error as the failure text.

#include "util/process.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// `ip` with the arguments; its standard output.
Result<std::string> run_ip(const ArgList& args);

// `ip` with the arguments, output dropped.
Status run_ip_status(ArgList args);

// `ip -batch -` with the commands (one per line) on its standard input, so that what they carry
// (keys) never shows in an argument list.
Status run_ip_batch(std::string commands);

// The teardown's `ip`: a blank standard error gives way to the trimmed standard output.
Status run_ip_teardown_command(const ArgList& args);

// `wg genkey`, `wg genpsk`, or `wg pubkey` with the private key as `input` on its standard input
// (never an argument): the trimmed key, or "failed to execute wg <sub>: <cause>", the trimmed
// standard error, "wg <sub> exited with status <n>" or "wg <sub> returned an empty value".
Result<std::string> run_wg_command(std::string_view subcommand, std::optional<std::string> input = std::nullopt);

// `wg setconf <interface> <file>` under the same time limit: nothing, or the trimmed standard
// error, the start failure, or "wg setconf did not finish within 30 s".
Status run_wg_setconf(const std::string& interface, const std::string& config_path);

}  // namespace castellavor
