#pragma once

#include "util/process.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace castellavor::testing {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

// Debian's own interpreter, which has the distribution's Python packages (pyenv's may not).
inline const std::string kSystemPython = "/usr/bin/python3";

// The castellavor_node binary built beside the tests.
std::string node_binary();

// The tests' own source folder (fixtures live under it).
std::string test_source_dir();

void write_text_file(const std::string& path, std::string_view contents);
std::string read_text_file(const std::string& path);
// A stand-in program: the text (a script with its "#!" line) written with mode 0755.
void write_executable_file(const std::string& path, std::string_view contents);

// The outcome of a program that exited with `exit_code` after writing these outputs.
inline ProcessOutcome finished_process(int exit_code, std::string out, std::string err = "") {
    ProcessOutcome run;
    run.exited_normally = true;
    run.exit_code = exit_code;
    run.stdout_bytes = std::move(out);
    run.stderr_bytes = std::move(err);
    return run;
}

// Runs a program to completion; aborts the test on a start failure.
ProcessOutcome run_checked(const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::string> stdin_text = std::nullopt,
                           std::vector<std::pair<std::string, std::string>> extra_env = {});

// A process left running in the background (a server, a peer); killed and reaped on destruction.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      std::vector<std::pair<std::string, std::string>> extra_env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    pid_t pid() const { return pid_; }
    // What it wrote to standard output and standard error so far.
    std::string output() const;
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

// A network namespace with only its loopback up; removed on destruction.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;
    const std::string& name() const { return name_; }
    // The argument list that runs `program args` inside the namespace (through "ip netns exec").
    std::vector<std::string> wrap(const std::string& program, const std::vector<std::string>& args) const;
    ProcessOutcome run(const std::string& program, const std::vector<std::string>& args,
                       std::optional<std::string> stdin_text = std::nullopt) const;

private:
    std::string name_;
};

// Polls until something accepts TCP connections on host:port (run inside `ns` when given).
bool wait_for_tcp_port(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                       const NetworkNamespace* ns = nullptr);

// A TCP port free on 127.0.0.1 right now.
uint16_t free_tcp_port();

}  // namespace castellavor::testing
