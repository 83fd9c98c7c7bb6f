#pragma once

#include "util/process.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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

// Whether that binary and the library linked here run under the sanitizers, whose allocator holds
// freed memory back and whose shadow memory adds to every figure of resident size.
bool node_is_sanitized();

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
    // With `stdin_text`, the process reads it (then the end) as its standard input; else the
    // null device.
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      std::vector<std::pair<std::string, std::string>> extra_env = {},
                      const std::optional<std::string>& stdin_text = std::nullopt);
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

// A process of another account (nobody, uid 65534) in the namespace, running a Python script:
// the local stranger the node's links must hold against.
std::unique_ptr<BackgroundProcess> as_stranger(const NetworkNamespace& ns, const std::string& script);

// Polls until `ready` holds or the time is up; whether it held. Tests wait this way for what
// another thread or process does, with a deadline generous enough for a busy machine. It looks
// every `interval` at first, and less often as the wait goes on (every 100 ms at most).
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// Waits until the kernel reports `link` in `ns` with this operstate ("up", "down"): a link set up
// gets its carrier a moment later.
bool wait_for_operstate(const NetworkNamespace& ns, const std::string& link, const std::string& state,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Whether something accepts TCP connections on host:port now (inside `ns` when given).
bool tcp_port_accepts(const std::string& host, uint16_t port, const NetworkNamespace* ns = nullptr);

// Polls until something accepts TCP connections on host:port (run inside `ns` when given).
bool wait_for_tcp_port(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                       const NetworkNamespace* ns = nullptr);

// A TCP port free on 127.0.0.1 right now.
uint16_t free_tcp_port();

// The command line that runs `command` (a program and its arguments) in a mount namespace of its
// own, where each (source, target) directory or file is bound over its target: it sees them
// there, every other process on the machine what is there for it.
std::vector<std::string> in_mount_view(const std::vector<std::pair<std::string, std::string>>& binds,
                                       const std::vector<std::string>& command);

// sshd insists on its privilege-separation directory, which its service unit normally creates at
// boot; a test machine's sshd service may never have run.
void ensure_sshd_privilege_dir();

// One process, told apart from a later one that got the same number by its start time.
struct ProcessIdentity {
    pid_t pid = -1;
    unsigned long long start_time = 0;  // 0: it was gone already
};
ProcessIdentity process_identity(pid_t pid);

// The process's argument list joined by blanks, "" once it has ended.
std::string process_command_line(pid_t pid);

// Whether that process has ended: gone, a zombie nobody reaped, or its number now another's.
bool process_ended(const ProcessIdentity& process);

}  // namespace castellavor::testing
