#pragma once

// A stand-in for the program runner that records every command and answers from a script, for
// the cases the real tools cannot show (a missing tool, a refused command, exact argument lists).
// A command's standard input is recorded after it, a line per line, each as "<program> < <line>"
// (a restore script's rules, say), and an answer's prefix may name such a line too.

#include "util/process.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace castellavor::testing {

// How many of the lines hold the text.
inline std::size_t count_containing(const std::vector<std::string>& lines, const std::string& needle) {
    std::size_t count = 0;
    for (const auto& line : lines)
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

class RecordingRunner {
public:
    struct Answer {
        std::string prefix;  // of the command line "program arg arg ..."
        bool starts = true;
        int exit_code = 0;
        std::string stdout_text;
        std::string stderr_text;
    };

    // Commands whose line starts with `prefix` exit with 1 and print `stderr_text`.
    void fail(std::string prefix, std::string stderr_text) {
        answers_.push_back({std::move(prefix), true, 1, "", std::move(stderr_text)});
    }
    // Commands whose line starts with `prefix` cannot be started ("No such file or directory").
    void missing(std::string prefix) { answers_.push_back({std::move(prefix), false, 0, "", ""}); }
    // Commands whose line starts with `prefix` succeed printing `stdout_text`.
    void print(std::string prefix, std::string stdout_text) {
        answers_.push_back({std::move(prefix), true, 0, std::move(stdout_text), ""});
    }
    // Every command takes this long, so overlapping callers would show.
    void delay_each(std::chrono::milliseconds delay) { delay_ = delay; }

    ProcessRunner runner() {
        return [this](const ProcessRequest& request) { return answer(request); };
    }

    std::vector<std::string> lines() const {
        std::lock_guard hold(mutex_);
        return lines_;
    }
    std::vector<ProcessRequest> requests() const {
        std::lock_guard hold(mutex_);
        return requests_;
    }
    bool overlapped() const {
        std::lock_guard hold(mutex_);
        return overlapped_;
    }

    static std::string line_of(const ProcessRequest& request) {
        std::string line = request.program;
        for (const auto& arg : request.args) line += " " + arg;
        return line;
    }

private:
    Result<ProcessOutcome> answer(const ProcessRequest& request) {
        std::vector<std::string> recorded{line_of(request)};
        for (std::size_t start = 0; request.stdin_text && start < request.stdin_text->size();) {
            const std::size_t end = std::min(request.stdin_text->find('\n', start), request.stdin_text->size());
            recorded.push_back(request.program + " < " + request.stdin_text->substr(start, end - start));
            start = end + 1;
        }
        {
            std::lock_guard hold(mutex_);
            if (++in_flight_ > 1) overlapped_ = true;
            lines_.insert(lines_.end(), recorded.begin(), recorded.end());
            requests_.push_back(request);
        }
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        {
            std::lock_guard hold(mutex_);
            --in_flight_;
        }
        for (const Answer& scripted : answers_) {
            if (std::ranges::none_of(recorded, [&](const std::string& line) { return line.starts_with(scripted.prefix); }))
                continue;
            if (!scripted.starts)
                return castellavor::fail("failed to execute " + request.program + ": " + os_error_text(2));
            return outcome(scripted.exit_code, scripted.stdout_text, scripted.stderr_text);
        }
        return outcome(0, "", "");
    }

    static ProcessOutcome outcome(int code, const std::string& out, const std::string& err) {
        ProcessOutcome result;
        result.exited_normally = true;
        result.exit_code = code;
        result.stdout_bytes = out;
        result.stderr_bytes = err;
        return result;
    }

    std::vector<Answer> answers_;
    std::chrono::milliseconds delay_{0};
    mutable std::mutex mutex_;
    int in_flight_ = 0;
    bool overlapped_ = false;
    std::vector<std::string> lines_;
    std::vector<ProcessRequest> requests_;
};

}  // namespace castellavor::testing
