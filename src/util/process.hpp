#pragma once

#include "util/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace castellavor {

// One run of an outside program: started directly (no shell), waited for, both output
// streams captured. Every outside program of the node goes through run_process.
struct ProcessRequest {
    std::string program;
    std::vector<std::string> args;
    // Written to the child's standard input; when absent the child reads the null device.
    std::optional<std::string> stdin_text;
    // Added to (or replacing entries of) the inherited environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Where the child starts; the service's own directory when absent. A directory that cannot
    // be entered is a start failure.
    std::optional<std::string> working_directory = std::nullopt;
};

struct ProcessOutcome {
    bool exited_normally = false;  // false when ended by a signal
    int exit_code = -1;
    int signal = 0;
    std::string stdout_bytes;  // raw, undecoded
    std::string stderr_bytes;

    bool succeeded() const { return exited_normally && exit_code == 0; }
    // Standard output decoded as UTF-8 (U+FFFD for bad bytes), untrimmed.
    std::string stdout_text() const;
    // Standard error decoded as UTF-8 and trimmed.
    std::string stderr_trimmed() const;
    // Both streams decoded and trimmed; joined by a line feed when both hold text.
    std::string combined_output() const;
};

// Fails only when the program cannot be started: "failed to execute <program>: <cause>".
Result<ProcessOutcome> run_process(const ProcessRequest& request);

// The same, except that standard output is handed to `on_stdout` piece by piece as it arrives
// and not kept in stdout_bytes, so a caller can bound what it holds of a large output.
Result<ProcessOutcome> run_process_streaming(const ProcessRequest& request,
                                             const std::function<void(std::string_view)>& on_stdout);

// The cause alone of a start failure of run_process ("failed to execute <program>: <cause>"),
// for callers that name the program their own way.
std::string start_failure_cause(std::string_view runner_error, std::string_view program);

// The start-failure text for an error number: "<description> (os error N)".
std::string os_error_text(int error_number);

// The cause alone of a run_process start failure, without "failed to execute <program>: ", for
// callers whose messages name the program in their own words.
std::string start_failure_cause(std::string_view program, std::string_view runner_error);

using ArgList = std::vector<std::string>;

// Success is exit status 0. The *_args forms take their argument list by value.
Status run_program(std::string_view program, const ArgList& args);        // error "<program>: <stderr>"
Status run_program_args(std::string_view program, ArgList args);          // error "<program>: <stderr>"
Result<std::string> run_program_capture(std::string_view program, const ArgList& args);  // error: stderr
Result<std::string> run_program_output(std::string_view program, const ArgList& args);   // error: stderr
Status run_program_output_args(std::string_view program, ArgList args);  // error: stderr

}  // namespace castellavor
