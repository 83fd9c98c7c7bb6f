#include "support/test_support.hpp"

#include "support/namespace_thread.hpp"
#include "util/files.hpp"
#include "util/net.hpp"
#include "util/random.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace castellavor::testing {

TempDir::TempDir() {
    std::string pattern = "/tmp/castellavor-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(std::string_view name) const { return join_path(path_, name); }

std::string node_binary() { return CASTELLAVOR_NODE_BINARY; }

bool node_is_sanitized() { return CASTELLAVOR_SANITIZED_NODE; }

std::string test_source_dir() { return CASTELLAVOR_TEST_SOURCE_DIR; }

void write_text_file(const std::string& path, std::string_view contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

void write_executable_file(const std::string& path, std::string_view contents) {
    write_text_file(path, contents);
    if (::chmod(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path << " executable";
}

std::string read_text_file(const std::string& path) { return read_file(path).value_or(std::string()); }

ProcessOutcome run_checked(const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::string> stdin_text,
                           std::vector<std::pair<std::string, std::string>> extra_env) {
    auto outcome = run_process(ProcessRequest{program, args, std::move(stdin_text), std::move(extra_env)});
    if (!outcome) {
        ADD_FAILURE() << outcome.error();
        return ProcessOutcome{};
    }
    return *outcome;
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     std::vector<std::pair<std::string, std::string>> extra_env,
                                     const std::optional<std::string>& stdin_text) {
    int input_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (stdin_text) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        EXPECT_EQ(::write(ends[1], stdin_text->data(), stdin_text->size()), static_cast<ssize_t>(stdin_text->size()));
        ::close(ends[1]);
        ::close(input_fd);
        input_fd = ends[0];
    }
    char log_template[] = "/tmp/castellavor-bg-XXXXXX";
    const int log_fd = ::mkostemp(log_template, O_CLOEXEC);
    log_path_ = log_template;
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(input_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        for (auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(log_fd);
    ::close(input_fd);
}

BackgroundProcess::~BackgroundProcess() {
    stop();
    ::unlink(log_path_.c_str());
}

void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string BackgroundProcess::output() const { return read_text_file(log_path_); }

NetworkNamespace::NetworkNamespace() {
    auto suffix = random_hex_token(4);
    name_ = "cvtest-" + suffix.value_or("0000");
    EXPECT_TRUE(run_checked("ip", {"netns", "add", name_}).succeeded()) << "cannot create namespace " << name_;
    EXPECT_TRUE(run_checked("ip", {"-n", name_, "link", "set", "lo", "up"}).succeeded());
}

NetworkNamespace::~NetworkNamespace() {
    // Processes still inside would keep it alive; kill them first.
    if (auto pids = run_process(ProcessRequest{"ip", {"netns", "pids", name_}, std::nullopt, {}})) {
        std::istringstream list(pids->stdout_bytes);
        for (pid_t pid; list >> pid;) ::kill(pid, SIGKILL);
    }
    run_process(ProcessRequest{"ip", {"netns", "del", name_}, std::nullopt, {}});
}

std::vector<std::string> NetworkNamespace::wrap(const std::string& program, const std::vector<std::string>& args) const {
    std::vector<std::string> wrapped{"netns", "exec", name_, program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return wrapped;
}

std::unique_ptr<BackgroundProcess> as_stranger(const NetworkNamespace& ns, const std::string& script) {
    return std::make_unique<BackgroundProcess>(
        "ip", ns.wrap("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", kSystemPython, "-c", script}));
}

ProcessOutcome NetworkNamespace::run(const std::string& program, const std::vector<std::string>& args,
                                     std::optional<std::string> stdin_text) const {
    return run_checked("ip", wrap(program, args), std::move(stdin_text));
}

namespace {

bool tcp_connects(const std::string& host, uint16_t port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        return false;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
    // A long wait looks less often, up to every 100 ms (or the interval asked): a check that runs a
    // program every 20 ms for a minute takes a core the tests beside it need.
    const auto slowest = std::max(interval, std::chrono::milliseconds(100));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = interval;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(pause);
        pause = std::min(slowest, pause * 3 / 2);
    }
    return ready();
}

bool wait_for_operstate(const NetworkNamespace& ns, const std::string& link, const std::string& state,
                        std::chrono::milliseconds timeout) {
    const std::string file = "/sys/class/net/" + link + "/operstate";
    return wait_until([&] { return ns.run("cat", {file}).stdout_text() == state + "\n"; }, timeout,
                      std::chrono::milliseconds(50));
}

bool tcp_port_accepts(const std::string& host, uint16_t port, const NetworkNamespace* ns) {
    // From a thread inside the namespace: a probe that started programs would itself load a
    // busy machine many times a second.
    bool connected = false;
    if (ns) {
        run_in_namespace(*ns, [&] { connected = tcp_connects(host, port); });
    } else {
        connected = tcp_connects(host, port);
    }
    return connected;
}

bool wait_for_tcp_port(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
                       const NetworkNamespace* ns) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tcp_port_accepts(host, port, ns)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

namespace {

// The state letter and start time of /proc/<pid>/stat; nothing when the process is gone.
std::optional<std::pair<char, unsigned long long>> process_state(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    // The name may hold blanks and parentheses: the fields follow its last ")".
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    std::string skipped;
    fields >> state;
    for (int field = 4; field < 22; ++field) fields >> skipped;
    unsigned long long start_time = 0;
    fields >> start_time;
    return std::make_pair(state, start_time);
}

}  // namespace

ProcessIdentity process_identity(pid_t pid) {
    const auto state = process_state(pid);
    return ProcessIdentity{pid, state ? state->second : 0};
}

std::string process_command_line(pid_t pid) {
    // A process may end while it is read: read_text_file swallows that.
    std::string text = read_text_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool process_ended(const ProcessIdentity& process) {
    const auto state = process_state(process.pid);
    return !state || state->second != process.start_time || state->first == 'Z' || state->first == 'X';
}

namespace {

// Test programs run many at once, each handing out ports of its own: a port is held for the life
// of the test program by a lock on a file named after it, so that no other test program is given
// it between the look and its listener's bind.
bool claim_port_for_this_test_program(uint16_t port) {
    const std::string dir = "/tmp/castellavor-test-ports";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return true;  // nothing to share a claim through
    const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the kernel lets the claim go when the program ends
}

}  // namespace

std::vector<std::string> in_mount_view(const std::vector<std::pair<std::string, std::string>>& binds,
                                       const std::vector<std::string>& command) {
    std::vector<std::string> line = {
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "while [ \"$1\" != -- ]; do mount --bind \"$1\" \"$2\" || exit 1; shift 2; done; shift; exec \"$@\"", "sh"};
    for (const auto& [source, target] : binds) line.insert(line.end(), {source, target});
    line.push_back("--");
    line.insert(line.end(), command.begin(), command.end());
    return line;
}

uint16_t free_tcp_port() {
    // Below the kernel's ephemeral range (32768 and up): a connection to a port from that range
    // with nothing listening yet can be given the same port as its own and connect to itself,
    // which holds the port the service is about to bind and fakes its answer.
    // A port is free on the host, not in a namespace a test listens in: two listeners of one test
    // in one namespace (a fake peer and the service) must never be handed the same port.
    static std::mutex handed_out_lock;
    static std::set<uint16_t> handed_out;
    for (int attempt = 0; attempt < 64; ++attempt) {
        auto port = find_free_local_port_in(20000, 32000, 128);
        EXPECT_TRUE(port.has_value()) << port.error();
        if (!port) return 0;
        const std::lock_guard hold(handed_out_lock);
        if (handed_out.contains(*port) || !claim_port_for_this_test_program(*port)) continue;
        handed_out.insert(*port);
        return *port;
    }
    ADD_FAILURE() << "no free port left that this test has not used";
    return 0;
}

void ensure_sshd_privilege_dir() {
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) ADD_FAILURE() << "cannot create /run/sshd";
}

}  // namespace castellavor::testing
