#pragma once

// Where a local account looks for secrets: the argument list of every process and the environment
// of every process it may read. ArgumentRecorders writes down each start of some programs with its
// arguments (so a run too short to be seen in /proc is seen all the same); SecretPoller reads /proc
// again and again while it lives, as a poller of another account would.

#include "support/program_stand_ins.hpp"
#include "support/scoped_environment.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace castellavor::testing {

// Records the argument list of every start of the programs, then runs the real one: a program
// that hides its arguments once it runs (ptunnel-ng masks its password) shows them here all the
// same. The stand-ins come first on this process's PATH, which the programs it starts (a node
// included) inherit, for the object's life.
class ArgumentRecorders {
public:
    explicit ArgumentRecorders(const std::vector<std::string>& programs) {
        for (const std::string& program : programs) {
            const std::string real(trim(run_checked("sh", {"-c", "command -v " + program}).stdout_text()));
            EXPECT_FALSE(real.empty()) << program;
            // Each start ends with the record separator: an argument may hold a line feed.
            stand_ins_.add(program, "#!/bin/sh\nprintf '%s\\036' \"" + program + " $*\" >> '" + log() +
                                        "'\nexec '" + real + "' \"$@\"\n");
        }
        path_.set("PATH", stand_ins_.path_first());
    }

    // "<program> <arguments joined by blanks>", one per start, oldest first.
    std::vector<std::string> lists() const {
        std::vector<std::string> starts;
        if (!std::filesystem::exists(log())) return starts;
        const std::string recorded = read_text_file(log());
        for (std::size_t at = 0, end; (end = recorded.find('\036', at)) != std::string::npos; at = end + 1)
            starts.push_back(recorded.substr(at, end - at));
        return starts;
    }

private:
    std::string log() const { return stand_ins_.file("arguments.log"); }
    StandInDir stand_ins_;
    ScopedEnvironment path_;
};

// Reads the argument list of every process on the machine and its environment, again and again
// while it lives, and keeps each place one of the secrets was found. `anywhere` may stand in no
// argument list and no environment at all; `where_others_read` in no argument list and no
// environment another account can read (a process of root's keeps its environment to root).
class SecretPoller {
public:
    SecretPoller(std::vector<std::string> anywhere, std::vector<std::string> where_others_read)
        : anywhere_(std::move(anywhere)), where_others_read_(std::move(where_others_read)), thread_([this] {
              // It takes only the time the machine leaves: at full priority it would hold a whole core
              // for the test's time, which on two cores is half the machine the other tests need.
              (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
              while (!stop_) poll_once();
          }) {}
    ~SecretPoller() { stop(); }
    SecretPoller(const SecretPoller&) = delete;
    SecretPoller& operator=(const SecretPoller&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t rounds() const { return rounds_; }
    std::vector<std::string> hits() const {
        const std::lock_guard held(lock_);
        return hits_;
    }
    // Waits until a whole round began after the call: every process alive all that while was read.
    bool wait_for_a_whole_round() const {
        const std::size_t now = rounds_;
        return wait_until([&] { return rounds_ >= now + 2; }, std::chrono::seconds(120));
    }

private:
    void look(const std::string& file, bool others_read, const std::string& text) {
        for (const std::string& secret : anywhere_)
            if (text.find(secret) != std::string::npos) hit(file);
        if (!others_read) return;
        for (const std::string& secret : where_others_read_)
            if (text.find(secret) != std::string::npos) hit(file);
    }

    void hit(const std::string& file) {
        const std::lock_guard held(lock_);
        hits_.push_back(file);
    }

    void poll_once() {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
            const std::string name = entry.path().filename();
            if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
            for (const char* part : {"cmdline", "environ"}) {
                const std::string file = entry.path() / part;
                struct stat status {};
                if (::stat(file.c_str(), &status) != 0) continue;
                // A process that ends while it is read leaves nothing to find.
                const auto text = read_file(file);
                if (!text) continue;
                look(file, std::string_view(part) == "cmdline" || status.st_uid != 0, *text);
            }
        }
        ++rounds_;
    }

    std::vector<std::string> anywhere_;
    std::vector<std::string> where_others_read_;
    mutable std::mutex lock_;
    std::vector<std::string> hits_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> rounds_ = 0;
    std::thread thread_;
};

}  // namespace castellavor::testing
