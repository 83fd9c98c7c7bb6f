#pragma once

// A network namespace of its own for the proxy tests: a web server for the test URL and the
// test's own SOCKS5 and HTTP proxies, on fixed ports that nothing else in the namespace uses.
// Probes run inside it on a thread that joined the namespace (their children follow).

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <memory>
#include <thread>
#include <utility>

namespace castellavor::testing {

// Runs `work` on a new thread inside the namespace and hands back its result.
template <class Work>
auto run_inside(const NetworkNamespace& ns, Work&& work) {
    using Value = decltype(work());
    std::optional<Value> value;
    std::thread thread([&] {
        const int fd = ::open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (joined) value.emplace(work());
    });
    thread.join();
    if (!value) ADD_FAILURE() << "could not join namespace " << ns.name();
    return value.value();
}

class ProxyLab {
public:
    static constexpr uint16_t kWebPort = 8080;
    static constexpr uint16_t kSocksPort = 1980;
    static constexpr uint16_t kHttpPort = 3128;
    static constexpr uint16_t kSocksAuthPort = 1981;
    static constexpr uint16_t kHttpAuthPort = 3129;
    static constexpr const char* kUser = "lab-user";
    static constexpr const char* kPassword = "lab \"pass\":word";

    ProxyLab() {
        start({dir_source("proxy/lab_web_server.py"), "127.0.0.1", std::to_string(kWebPort), dir_.path()}, kWebPort);
        start_proxy("socks5", kSocksPort, false);
        start_proxy("http", kHttpPort, false);
        start_proxy("socks5", kSocksAuthPort, true);
        start_proxy("http", kHttpAuthPort, true);
    }

    const NetworkNamespace& ns() const { return ns_; }
    std::string log_path(uint16_t port) const { return dir_.file("proxy-" + std::to_string(port) + ".log"); }
    std::string log(uint16_t port) const {
        std::string text;
        if (::access(log_path(port).c_str(), F_OK) == 0) text = read_text_file(log_path(port));
        return text;
    }
    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(kWebPort) + path; }
    // A request for url("/gate/" + name) is answered (204) once the gate is open.
    void open_gate(const std::string& name) const { write_text_file(dir_.file(name), "open\n"); }

    static std::string dir_source(const std::string& relative) { return test_source_dir() + "/" + relative; }

private:
    void start(std::vector<std::string> args, uint16_t port) {
        processes_.push_back(std::make_unique<BackgroundProcess>("ip", ns_.wrap(kSystemPython, std::move(args))));
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port, std::chrono::seconds(60), &ns_)) << processes_.back()->output();
    }
    void start_proxy(const std::string& kind, uint16_t port, bool with_user) {
        std::vector<std::string> args{dir_source("support/fake_proxy.py"), kind, std::to_string(port), log_path(port)};
        if (with_user) args.insert(args.end(), {"--user", std::string(kUser) + ":" + kPassword});
        start(std::move(args), port);
    }

    NetworkNamespace ns_;
    TempDir dir_;
    std::vector<std::unique_ptr<BackgroundProcess>> processes_;
};

}  // namespace castellavor::testing
