// Attacks without an account against the real service in a network namespace, each at a small
// scale: bursts of wrong logins and of large bodies must keep its memory under a stated bound and
// give it back afterwards, slow bodies must not hold every connection slot for longer than the
// request deadline, slow readers on every slot must not keep another client out, and a burst of
// connections under the usual descriptor limit must not fail.
#include "loopback_server.hpp"

#include "http/http_server.hpp"
#include "util/processors.hpp"
#include "util/url_coding.hpp"
#include "support/namespace_thread.hpp"
#include "support/node_instance.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;
using testing::NodeInstance;
using testing::connect_loopback;
using testing::read_until_close;
using testing::run_in_namespace;
using testing::send_bytes;

constexpr long kMiB = 1024;  // in the KiB of /proc/<pid>/status

// One "Vm...:  N kB" line of /proc/<pid>/status, in KiB (-1 when missing).
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

std::string status_line_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A form post from the panel's own page.
std::string form_post(uint16_t port, const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: http://127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// How many answers began with each status line.
std::map<std::string, int> count_status_lines(const std::vector<std::string>& answers) {
    std::map<std::string, int> counts;
    for (const std::string& answer : answers) ++counts[status_line_of(answer)];
    return counts;
}

std::string describe(const std::map<std::string, int>& counts) {
    std::ostringstream text;
    for (const auto& [line, count] : counts) text << count << " x \"" << line << "\"; ";
    return text.str();
}

// A connection to the service's port on this namespace's loopback from `source`, an IPv4 or IPv6
// address of it. A slow reader's receive window is the smallest there is: what it has not read
// stays in the service's send.
UniqueFd connect_from(const std::string& source, uint16_t port, bool slow_reader,
                      std::chrono::seconds patience = std::chrono::seconds(10)) {
    const bool v6 = source.find(':') != std::string::npos;
    UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (slow_reader) {
        const int smallest = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    }
    sockaddr_storage from{};
    sockaddr_storage to{};
    socklen_t length = 0;
    if (v6) {
        auto& source6 = reinterpret_cast<sockaddr_in6&>(from);
        auto& target6 = reinterpret_cast<sockaddr_in6&>(to);
        source6.sin6_family = target6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source.c_str(), &source6.sin6_addr);
        target6.sin6_addr = in6addr_loopback;
        target6.sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto& source4 = reinterpret_cast<sockaddr_in&>(from);
        auto& target4 = reinterpret_cast<sockaddr_in&>(to);
        source4.sin_family = target4.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &source4.sin_addr);
        target4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target4.sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), length) != 0) ADD_FAILURE() << "cannot bind to " << source;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) != 0)
        ADD_FAILURE() << "cannot connect from " << source << ": " << std::strerror(errno);
    const timeval wait{static_cast<time_t>(patience.count()), 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return fd;
}

std::string exchange_from(const std::string& source, uint16_t port, const std::string& request,
                          std::chrono::seconds patience = std::chrono::seconds(10)) {
    UniqueFd fd = connect_from(source, port, false, patience);
    send_bytes(fd.get(), request);
    ::shutdown(fd.get(), SHUT_WR);
    return read_until_close(fd.get());
}

class HostileLoad : public ::testing::Test {
protected:
    NetworkNamespace ns;
    NodeInstance node{&ns};
    // As the service counts them: the processors it may run on.
    std::size_t cores = usable_processors();

    // Starts the service; its resident memory once it answers, in KiB.
    long start_and_read_resident_kib() {
        node.init();
        node.start();
        return status_kib(node.service_pid(), "VmRSS");
    }

    // A local account without privileges (uid 65534) holding connections to the node:
    // support/local_crowd.py with `args` (SOURCE COUNT [CLAIMED_ADDRESS]).
    std::unique_ptr<testing::BackgroundProcess> local_crowd(const std::vector<std::string>& args) {
        const std::string script = testing::read_text_file(testing::test_source_dir() + "/support/local_crowd.py");
        std::vector<std::string> argv{"--reuid=65534", "--regid=65534", "--clear-groups", testing::kSystemPython, "-c",
                                      script, std::to_string(node.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<testing::BackgroundProcess>("ip", ns.wrap("setpriv", argv));
    }

    // The service's peak resident memory stayed under `bound_kib`, and within two minutes its
    // resident memory is back within 32 MiB of what it was before the burst.
    void expect_peak_under_and_given_back(long before_kib, long bound_kib) {
        const long peak = status_kib(node.service_pid(), "VmHWM");
        std::cout << "peak resident " << peak / kMiB << " MiB, before the burst " << before_kib / kMiB << " MiB\n";
        EXPECT_LT(peak, bound_kib) << "peak " << peak / kMiB << " MiB, resident before " << before_kib / kMiB
                                   << " MiB, " << cores << " cores";
        long resident = 0;
        NodeInstance::wait_until(
            [&] {
                resident = status_kib(node.service_pid(), "VmRSS");
                return resident < before_kib + 32 * kMiB;
            },
            120s);
        EXPECT_LT(resident, before_kib + 32 * kMiB)
            << "resident after " << resident / kMiB << " MiB, before " << before_kib / kMiB << " MiB";
    }
};

// Fifty addresses never seen before, half of them IPv4 addresses and half /64s of one IPv6 /48,
// each post five wrong passwords at once. Meanwhile the operator signs in beside the flood, not
// behind it, from an address that signed in before; one never seen signs in too, or is told when to
// come back. Every wrong login is refused or told to wait, never let in; the checks' memory stays
// under its bound and goes back after the burst.
TEST_F(HostileLoad, ConcurrentWrongLoginsStayUnderTheMemoryBoundAndGiveItBack) {
    if (testing::node_is_sanitized()) GTEST_SKIP() << "the sanitizer's allocator holds freed memory back; checked in the plain build";
    // Not on loopback, whose addresses are all one client: any local account may connect from each.
    std::vector<std::string> attackers;
    for (int i = 1; i <= 25; ++i) attackers.push_back("198.19.0." + std::to_string(i));
    for (int i = 1; i <= 25; ++i) attackers.push_back("fd56:0:0:" + std::to_string(i) + "::1");
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {attackers.begin(), attackers.begin() + 25}));
    for (std::size_t i = 25; i < attackers.size(); ++i)
        ASSERT_TRUE(ns.run("ip", {"-6", "addr", "add", attackers[i] + "/128", "dev", "lo", "nodad"}).succeeded());
    const std::string fresh_address = "198.19.1.201";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {fresh_address}));
    const nlohmann::json summary = node.init();
    node.sql("UPDATE settings SET value = '[::]:" + std::to_string(node.port()) + "' WHERE key = 'bind_addr';");
    node.start();
    const std::string sign_in_body = "username=" + form_url_encode(summary["username"].get<std::string>()) +
                                     "&password=" + form_url_encode(summary["password"].get<std::string>());
    const std::string right = form_post(node.port(), "/admin/login", sign_in_body);
    const std::string wrong = form_post(node.port(), "/admin/login",
                                        "username=" + form_url_encode(summary["username"].get<std::string>()) +
                                            "&password=wrong");
    // Not on loopback: a sign-in there makes nobody known, since every local account connects from it.
    const std::string known_address = "198.18.0.200";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {known_address}));
    run_in_namespace(ns, [&] {
        EXPECT_EQ(status_line_of(exchange_from(known_address, node.port(), right)), "HTTP/1.1 302 Found");
    });
    const long before = status_kib(node.service_pid(), "VmRSS");
    ASSERT_GT(before, 0);

    // A loaded machine may keep a wrong login waiting for a place for 30 s, then check it.
    constexpr auto kPatience = std::chrono::seconds(180);
    constexpr int kWrongEach = 5;
    const std::size_t logins = attackers.size() * kWrongEach;
    std::vector<std::string> answers(logins);
    std::atomic<std::size_t> answered = 0;
    struct SignIn {
        std::string from;
        std::string answer = {};
        std::chrono::steady_clock::duration took{};
        std::size_t wrong_answered_meanwhile = 0;
    };
    std::vector<SignIn> operator_sign_ins = {SignIn{known_address}, SignIn{fresh_address}};
    run_in_namespace(ns, [&] {
        std::latch connected(static_cast<std::ptrdiff_t>(logins));
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < logins; ++i)
            clients.emplace_back([&, i] {
                UniqueFd fd = connect_from(attackers[i / kWrongEach], node.port(), false, kPatience);
                connected.arrive_and_wait();
                send_bytes(fd.get(), wrong);
                answers[i] = read_until_close(fd.get());
                ++answered;
            });
        // The operator comes while the flood is being checked.
        EXPECT_TRUE(NodeInstance::wait_until([&] { return answered >= 1; }, kPatience))
            << "no wrong login was answered";
        std::vector<std::thread> signing_in;
        for (SignIn& sign_in : operator_sign_ins)
            signing_in.emplace_back([&] {
                const auto started = std::chrono::steady_clock::now();
                const std::size_t answered_before = answered;
                sign_in.answer = exchange_from(sign_in.from, node.port(), right, kPatience);
                sign_in.took = std::chrono::steady_clock::now() - started;
                sign_in.wrong_answered_meanwhile = answered - answered_before;
            });
        for (auto& thread : signing_in) thread.join();
        for (auto& client : clients) client.join();
    });
    for (const SignIn& sign_in : operator_sign_ins) {
        const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(sign_in.took).count();
        std::cout << "sign-in from " << sign_in.from << " during the flood: " << took_ms << " ms, while "
                  << sign_in.wrong_answered_meanwhile << " wrong logins were answered\n";
        RecordProperty("sign_in_ms_from_" + sign_in.from, std::to_string(took_ms));
        if (sign_in.from != known_address) {
            // A fresh address is one of many: a loaded machine may tell it to come back.
            const std::string status = status_line_of(sign_in.answer);
            EXPECT_TRUE(status == "HTTP/1.1 302 Found" || status == "HTTP/1.1 503 Service Unavailable") << status;
            continue;
        }
        EXPECT_EQ(status_line_of(sign_in.answer), "HTTP/1.1 302 Found") << sign_in.from;
        // Queued behind the flood it would wait for most of its checks, or for the 30 s limit of a
        // place and be told "busy"; beside it, for about one check per place.
        EXPECT_LT(sign_in.wrong_answered_meanwhile, logins / 2) << sign_in.from;
    }
    // Refused, or told when to come back; never let in.
    const auto counts = count_status_lines(answers);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string status = status_line_of(answers[i]);
        if (status == "HTTP/1.1 401 Unauthorized") continue;
        EXPECT_TRUE(status == "HTTP/1.1 429 Too Many Requests" || status == "HTTP/1.1 503 Service Unavailable")
            << attackers[i / kWrongEach] << ": " << status << "; " << describe(counts);
        EXPECT_NE(answers[i].find("\r\nRetry-After: "), std::string::npos) << answers[i].substr(0, 400);
        // The page says it too, in the node's language: "try again".
        EXPECT_NE(answers[i].find("دوباره تلاش کنید"), std::string::npos) << status;
    }

    // Each Argon2 check holds 19 MiB, and no more run at once than the queue has places: the bound
    // is 20 MiB per place and 64 MiB for everything else the requests hold. Without the limit these
    // logins would take 19 MiB each, many times the bound.
    const long places = static_cast<long>(std::max<std::size_t>(cores, 3));
    expect_peak_under_and_given_back(before, before + places * 20 * kMiB + 64 * kMiB);
}

TEST_F(HostileLoad, ConcurrentLargeBodiesStayUnderTheCeilingAndGiveItBack) {
    if (testing::node_is_sanitized()) GTEST_SKIP() << "the sanitizer's allocator holds freed memory back; checked in the plain build";
    const long before = start_and_read_resident_kib();
    ASSERT_GT(before, 0);

    // 32 clients send 8 MiB bodies at once: the 64 MiB ceiling holds 8 of them. As the bodies
    // reach it, those with the most still to come are refused, so the most advanced are read whole.
    // Each body admitted is held with what is made from it (its form text, its value), so the bound
    // is four times the ceiling; without the ceiling the bodies would take three times that.
    constexpr int kClients = 32;
    const long bound = before + 4 * 64 * kMiB;
    const std::string body = "field=" + std::string(kMaxBodyBytes - 6, 'x');
    const std::string request = "POST /nowhere HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::string> answers(kClients);
    run_in_namespace(ns, [&] {
        std::latch connected(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] {
                UniqueFd fd = connect_loopback(node.port());
                // Eight 8 MiB forms read at once may take a loaded machine longer than the usual 10 s.
                const timeval patience{60, 0};
                ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
                connected.arrive_and_wait();
                send_bytes(fd.get(), request);
                answers[i] = read_until_close(fd.get());
            });
        for (auto& client : clients) client.join();
    });
    // A refused client may still be sending when it is told: what its kernel does with a reset
    // then is its own. Every answer that came is the page or the busy answer.
    const auto counts = count_status_lines(answers);
    int read_whole = 0;
    for (const auto& [line, count] : counts) {
        if (line == "HTTP/1.1 404 Not Found") read_whole = count;
        else EXPECT_TRUE(line.empty() || line == "HTTP/1.1 503 Service Unavailable") << describe(counts);
    }
    EXPECT_GE(read_whole, 1) << describe(counts);
    std::cout << describe(counts) << "\n";

    expect_peak_under_and_given_back(before, bound);
}

TEST_F(HostileLoad, SlowBodiesAreCutAtTheDeadlineAndANormalRequestIsAnsweredMeanwhile) {
    node.init();
    node.start({{"CASTELLAVOR_HTTP_REQUEST_DEADLINE_MS", "5000"}});
    // The request's 5 s, and 1 s for the announced body at the slowest link (32 KiB/s); a byte
    // every half second is far behind that pace, so each is cut once its grace (those 5 s) is over.
    const std::string slow_head = "POST /admin/login HTTP/1.1\r\nContent-Length: 32768\r\n\r\n";
    const auto deadline = 5s;
    // The probe that saw the service start holds a slot until the service has read its end; on a
    // busy machine that can be after the slow clients below arrive.
    const std::string port_filter = "sport = :" + std::to_string(node.port());
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return node.run("ss", {"-Htn", port_filter}).stdout_text().empty(); }, 60s));
    run_in_namespace(ns, [&] {
        // Every connection slot is taken by a client that announces a body and then sends a byte
        // every half second, which never trips the 15 s read time-out. The bodies together stay
        // under the body memory ceiling, so none is refused for that.
        static_assert(kMaxLiveConnections * 32768 < kBodyMemoryCeilingBytes);
        // The first connection's deadline runs from about here.
        const auto started = std::chrono::steady_clock::now();
        std::vector<UniqueFd> slow;
        for (std::size_t i = 0; i < kMaxLiveConnections; ++i) {
            slow.push_back(connect_loopback(node.port()));
            send_bytes(slow.back().get(), slow_head);
        }
        // The slow clients the service is done with: told why, or closed. What they are told is
        // read as it comes, before the service's end of the connection is gone.
        std::vector<std::string> told(kMaxLiveConnections);
        std::vector<bool> ended(kMaxLiveConnections);
        const auto closed_count = [&] {
            int closed = 0;
            for (std::size_t i = 0; i < slow.size(); ++i) {
                char bytes[4096];
                const ssize_t n = ended[i] ? 0 : ::recv(slow[i].get(), bytes, sizeof bytes, MSG_DONTWAIT);
                if (n > 0) told[i].append(bytes, static_cast<std::size_t>(n));
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended[i] = true;
                closed += ended[i] || !told[i].empty();
            }
            return closed;
        };
        const std::string normal = "GET /admin/login HTTP/1.1\r\n\r\n";
        const auto slots_full = [&] {
            return status_line_of(testing::exchange(node.port(), normal)) == "HTTP/1.1 503 Service Unavailable";
        };

        // Once the service has taken them all, a normal request finds no free slot. Should a
        // connection from before still hold a slot when the last slow clients arrive, those are
        // answered "busy" at once: they take a new connection, until every slot is a slow client's.
        const auto replace_answered = [&] {
            std::size_t replaced = 0;
            for (UniqueFd& fd : slow) {
                char byte;
                if (::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                fd = connect_loopback(node.port());
                send_bytes(fd.get(), slow_head);
                ++replaced;
            }
            return replaced;
        };
        EXPECT_TRUE(NodeInstance::wait_until([&] { return replace_answered() == 0 && slots_full(); }, 60s))
            << "the slow clients do not hold every slot";
        EXPECT_EQ(closed_count(), 0);
        const auto all_held = std::chrono::steady_clock::now();
        std::atomic<bool> stop = false;
        std::thread trickle([&] {
            while (!stop) {
                for (const UniqueFd& fd : slow) (void)::send(fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(500ms);
            }
        });

        std::string answer;
        while (!answer.starts_with("HTTP/1.1 200 OK") && std::chrono::steady_clock::now() - all_held < deadline + 30s) {
            answer = testing::exchange(node.port(), normal);
            if (!answer.starts_with("HTTP/1.1 200 OK")) std::this_thread::sleep_for(100ms);
        }
        const auto answered_after = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(status_line_of(answer), "HTTP/1.1 200 OK");
        EXPECT_GE(answered_after, deadline - 500ms);
        EXPECT_LT(std::chrono::steady_clock::now() - all_held, deadline + 20s);

        NodeInstance::wait_until([&] { return closed_count() == static_cast<int>(slow.size()); }, 60s);
        EXPECT_EQ(closed_count(), static_cast<int>(slow.size()));
        stop = true;
        trickle.join();
        EXPECT_EQ(std::count_if(told.begin(), told.end(),
                                [](const std::string& answer) { return answer.starts_with("HTTP/1.1 408 Request Timeout\r\n"); }),
                  static_cast<long>(slow.size()))
            << "every slow client is told why it was cut";
    });
    EXPECT_NE(node.service_output().find("http connection error: failed to read request body: it came far slower than its size needs ("),
              std::string::npos)
        << node.service_output().substr(0, 2000);
}

// `count` requests from one thread over non-blocking sockets driven by poll, `at_once` of them
// open at a time (a new one as soon as one ends), so the burst keeps every connection slot busy
// without overflowing the listener's backlog. Gives each answer, or what became of the request.
std::vector<std::string> burst_of_requests(uint16_t port, const std::string& request, std::size_t count,
                                           std::size_t at_once, std::chrono::seconds time_limit) {
    struct Client {
        UniqueFd fd;
        std::size_t sent = 0;
        std::string answer;
        bool done = false;
    };
    std::vector<Client> clients(count);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto open_client = [&](Client& client) {
        client.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (::connect(client.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            client.answer = std::string("connect: ") + std::strerror(errno);
            client.done = true;
        }
    };
    const auto finish = [](Client& client, std::string what) {
        if (client.answer.empty()) client.answer = std::move(what);
        client.done = true;
        client.fd.reset();
    };
    std::size_t opened = 0;
    const auto give_up = std::chrono::steady_clock::now() + time_limit;
    while (std::chrono::steady_clock::now() < give_up) {
        std::vector<pollfd> waits;
        std::vector<Client*> owners;
        for (std::size_t i = 0; i < opened; ++i) {
            Client& client = clients[i];
            if (client.done) continue;
            waits.push_back({client.fd.get(), static_cast<short>(client.sent < request.size() ? POLLOUT : POLLIN), 0});
            owners.push_back(&client);
        }
        for (; waits.size() < at_once && opened < count; ++opened) {
            Client& client = clients[opened];
            open_client(client);
            if (client.done) continue;
            waits.push_back({client.fd.get(), POLLOUT, 0});
            owners.push_back(&client);
        }
        if (waits.empty()) break;
        if (::poll(waits.data(), waits.size(), 1000) <= 0) continue;
        for (std::size_t i = 0; i < waits.size(); ++i) {
            Client& client = *owners[i];
            if (waits[i].revents == 0) continue;
            if (client.sent < request.size()) {
                const ssize_t n = ::send(client.fd.get(), request.data() + client.sent, request.size() - client.sent,
                                         MSG_NOSIGNAL);
                if (n > 0) client.sent += static_cast<std::size_t>(n);
                else if (errno != EAGAIN) finish(client, std::string("send: ") + std::strerror(errno));
                continue;
            }
            char buffer[16384];
            const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
            if (n > 0) client.answer.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0) finish(client, "closed without an answer");
            else if (errno != EAGAIN) finish(client, std::string("recv: ") + std::strerror(errno));
        }
    }
    std::vector<std::string> answers;
    for (Client& client : clients) answers.push_back(client.done ? std::move(client.answer) : "no answer in time");
    return answers;
}

// (soft, hard) of "Max open files" in /proc/<pid>/limits.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(std::string("Max open files").size()));
        std::pair<std::string, std::string> values;
        words >> values.first >> values.second;
        return values;
    }
    return {};
}

// The session cookie ("vt_admin_session=...") a sign-in's answer sets; "" when it sets none.
std::string session_cookie_of(const std::string& answer) {
    const std::size_t at = answer.find("\r\nSet-Cookie: vt_admin_session=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + 14;
    return answer.substr(start, answer.find(';', start) - start);
}

std::string with_cookie(std::string request, const std::string& cookie) {
    return request.insert(request.find("\r\n") + 2, "Cookie: " + cookie + "\r\n");
}

// A local account without privileges (uid 65534) holds connections to the node from loopback: 256
// slow sign-in posts naming, in X-Real-IP, the address the operator signed in from, and 300 silent
// ones from 127.0.0.1, where the operator signed in too (through a tunnel). Neither the claimed
// address nor the shared one is believed or known: the operator, from his own address with his
// session, loads the monitors page and saves, and another client (off loopback, which is the local
// account's) gets the login page, within seconds each.
TEST_F(HostileLoad, ALocalAccountClaimingOrSharingTheOperatorsAddressLeavesHimServed) {
    const std::string operators_address = "198.18.0.7", another = "198.18.0.8";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {operators_address, another}));
    const nlohmann::json summary = node.init();
    node.start();
    const std::string sign_in = form_post(node.port(), "/admin/login",
                                          "username=" + form_url_encode(summary["username"].get<std::string>()) +
                                              "&password=" + form_url_encode(summary["password"].get<std::string>()));
    std::string cookie;
    run_in_namespace(ns, [&] {
        cookie = session_cookie_of(exchange_from(operators_address, node.port(), sign_in));
        EXPECT_FALSE(session_cookie_of(exchange_from("127.0.0.1", node.port(), sign_in)).empty());
    });
    ASSERT_FALSE(cookie.empty());

    const auto claiming = local_crowd({"127.0.0.1", "256", operators_address});
    const auto silent = local_crowd({"127.0.0.1", "300"});
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] { return claiming->output().starts_with("holding") && silent->output().starts_with("holding"); }, 120s))
        << claiming->output() << silent->output();
    const std::string page = "GET /admin/login HTTP/1.1\r\n\r\n";
    run_in_namespace(ns, [&] {
        // Every slot is the local account's: its own newcomer is told the server is busy.
        ASSERT_TRUE(NodeInstance::wait_until(
            [&] { return status_line_of(exchange_from("127.0.0.1", node.port(), page)) == "HTTP/1.1 503 Service Unavailable"; },
            120s));
        const auto timed = [&](const std::string& from, const std::string& request) {
            const auto started = std::chrono::steady_clock::now();
            const std::string answer = exchange_from(from, node.port(), request);
            const auto took = std::chrono::steady_clock::now() - started;
            // Queued behind the held slots it would wait for their deadlines.
            EXPECT_LT(took, 5s) << from << ": " << status_line_of(answer);
            return status_line_of(answer);
        };
        EXPECT_EQ(timed(operators_address, with_cookie("GET /admin/monitors HTTP/1.1\r\n\r\n", cookie)), "HTTP/1.1 200 OK");
        EXPECT_EQ(timed(operators_address,
                        with_cookie(form_post(node.port(), "/admin/folders/save", "folder_name=Saved+meanwhile"), cookie)),
                  "HTTP/1.1 302 Found");
        EXPECT_EQ(timed(another, page), "HTTP/1.1 200 OK");
    });
    EXPECT_EQ(node.rows("SELECT name FROM monitor_folders;"), nlohmann::json::parse(R"([{"name":"Saved meanwhile"}])"));
    EXPECT_TRUE(claiming->running() && silent->running()) << claiming->output() << silent->output();
    EXPECT_EQ(node.rows("SELECT network FROM admin_sign_in_networks;"),
              nlohmann::json::parse(R"([{"network":"198.18.0.7"}])"));
}

// A local account without privileges (uid 65534) holds silent connections, each from another of
// 272 loopback addresses: every slot and half the places beyond them. It opens again at once each
// one the node ends. Every loopback address is one client: a newcomer from one it never used finds
// no slot, and takes none from the account. The operator, never seen before, loads the sign-in page
// as a browser does, four connections at once, until the account's connections have given way to
// his (the places beyond the slots hold the account's others, so nothing else makes one give way);
// then he signs in. None of his requests is told the server is busy.
TEST_F(HostileLoad, ALocalAccountOnHundredsOfLoopbackAddressesGivesWayToTheOperatorSigningIn) {
    const std::string operators_address = "198.18.0.9";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {operators_address}));
    const nlohmann::json summary = node.init();
    node.start();
    const auto crowd = local_crowd({"127.3.0.0/23", std::to_string(kMaxLiveConnections + kProvisionalConnections / 2)});
    ASSERT_TRUE(NodeInstance::wait_until([&] { return crowd->output().starts_with("holding"); }, 120s))
        << crowd->output();
    const std::string page = "GET /admin/login HTTP/1.1\r\n\r\n";
    const std::string gave_way = "http connection error: the connection was closed to give its slot to another client";
    std::vector<std::string> page_answers;
    std::string signed_in;
    run_in_namespace(ns, [&] {
        ASSERT_TRUE(NodeInstance::wait_until(
            [&] { return status_line_of(exchange_from("127.4.0.1", node.port(), page)) == "HTTP/1.1 503 Service Unavailable"; },
            120s))
            << "the local account holds every slot";
        ASSERT_EQ(node.service_output().find(gave_way), std::string::npos) << "nobody took a slot from another yet";
        // A round: the four connections are all open before any request is answered, as a
        // browser's for a page and its parts are.
        const auto browser_round = [&] {
            std::vector<UniqueFd> connections;
            for (int i = 0; i < 4; ++i) connections.push_back(connect_from(operators_address, node.port(), false, 60s));
            for (const UniqueFd& connection : connections) send_bytes(connection.get(), page);
            for (const UniqueFd& connection : connections) page_answers.push_back(read_until_close(connection.get()));
        };
        EXPECT_TRUE(NodeInstance::wait_until(
            [&] {
                browser_round();
                return node.service_output().find(gave_way) != std::string::npos;
            },
            120s));
        signed_in = exchange_from(operators_address, node.port(),
                                  form_post(node.port(), "/admin/login",
                                            "username=" + form_url_encode(summary["username"].get<std::string>()) +
                                                "&password=" + form_url_encode(summary["password"].get<std::string>())),
                                  60s);
    });
    ASSERT_FALSE(page_answers.empty());
    for (const std::string& answer : page_answers) {
        EXPECT_EQ(status_line_of(answer), "HTTP/1.1 200 OK") << describe(count_status_lines(page_answers));
        EXPECT_NE(answer.find("name=\"password\""), std::string::npos) << answer.substr(0, 400);
    }
    EXPECT_EQ(status_line_of(signed_in), "HTTP/1.1 302 Found") << signed_in.substr(0, 600);
    EXPECT_FALSE(session_cookie_of(signed_in).empty());
    EXPECT_TRUE(crowd->running()) << crowd->output();
    EXPECT_EQ(node.rows("SELECT network FROM admin_sign_in_networks;"),
              nlohmann::json::parse(R"([{"network":"198.18.0.9"}])"));
}

// One client holds every connection slot with requests whose answers it reads a few bytes at a
// time, from one IPv4 address or spread over ten addresses of one IPv6 /64 (each of them below
// an address's share). Another client still gets the login page within seconds, in the slot of
// one of those answers.
TEST_F(HostileLoad, SlowReadersOnEverySlotLeaveTheLoginPageToAnother) {
    // The kernel here takes no more of an answer than a real network path would hold, so the
    // 46 KB login page waits in the service's send for its slow reader, as over the Internet.
    ASSERT_TRUE(ns.run("sysctl", {"-qw", "net.ipv4.tcp_wmem=4096 16384 16384"}).succeeded());
    std::vector<std::string> slash64;
    for (int i = 1; i <= 10; ++i) slash64.push_back("fd55:0:0:1::" + std::to_string(i));
    for (const std::string& address : slash64)
        ASSERT_TRUE(ns.run("ip", {"-6", "addr", "add", address + "/128", "dev", "lo", "nodad"}).succeeded());
    ASSERT_TRUE(ns.run("ip", {"-6", "addr", "add", "fd55:0:0:2::1/128", "dev", "lo", "nodad"}).succeeded());
    // Off loopback, where each address is one client.
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {"198.18.0.10", "198.18.0.11"}));
    node.init();
    node.sql("UPDATE settings SET value = '[::]:" + std::to_string(node.port()) + "' WHERE key = 'bind_addr';");
    node.start();

    struct Case {
        std::string what;
        std::vector<std::string> attacker;
        std::string other;
    };
    const std::vector<Case> cases = {{"one IPv4 address", {"198.18.0.10"}, "198.18.0.11"},
                                     {"ten addresses of one /64", slash64, "fd55:0:0:2::1"}};
    const std::string page = "GET /admin/login HTTP/1.1\r\n\r\n";
    for (const Case& attack : cases) {
        SCOPED_TRACE(attack.what);
        run_in_namespace(ns, [&] {
            // Slots of earlier requests (the start-up probe, the case before) are free again.
            ASSERT_TRUE(NodeInstance::wait_until(
                [&] { return status_line_of(exchange_from(attack.attacker[0], node.port(), page)) == "HTTP/1.1 200 OK"; },
                60s));
            std::vector<UniqueFd> slow;
            const auto open_slow = [&] {
                slow.push_back(connect_from(attack.attacker[slow.size() % attack.attacker.size()], node.port(), true));
                send_bytes(slow.back().get(), page);
            };
            while (slow.size() < kMaxLiveConnections) open_slow();
            // Every slot holds an answer on its way, and the crowding client's own newcomer finds
            // none free. On a slow machine the first answers may reach their 30 s deadline before
            // the last is answered, which frees their slots: the client fills them again.
            ASSERT_TRUE(NodeInstance::wait_until(
                [&] {
                    if (testing::connections_still_waiting(slow) > 0) return false;
                    if (status_line_of(exchange_from(attack.attacker[0], node.port(), page)) ==
                        "HTTP/1.1 503 Service Unavailable")
                        return true;
                    open_slow();
                    return false;
                },
                120s))
                << testing::connections_still_waiting(slow) << " of " << slow.size() << " connections still waiting for an answer";
            std::atomic<bool> stop = false;
            std::thread trickle([&] {
                while (!stop) {
                    char bytes[16];
                    for (const UniqueFd& fd : slow) (void)::recv(fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
                    std::this_thread::sleep_for(500ms);
                }
            });

            const auto started = std::chrono::steady_clock::now();
            const std::string answer = exchange_from(attack.other, node.port(), page);
            const auto took = std::chrono::steady_clock::now() - started;
            stop = true;
            trickle.join();
            EXPECT_EQ(status_line_of(answer), "HTTP/1.1 200 OK");
            EXPECT_NE(answer.find("password"), std::string::npos);
            // Waiting for a free slot it would wait for the 30 s answer deadline.
            EXPECT_LT(took, 5s);
        });
    }
    EXPECT_NE(node.service_output().find(
                  "http connection error: the connection was closed to give its slot to another client"),
              std::string::npos)
        << node.service_output().substr(0, 2000);
}

TEST_F(HostileLoad, ABurstUnderALowSoftDescriptorLimitGetsNo500) {
    const auto own = open_file_limits(::getpid());
    if (own.second != "unlimited" && std::stoul(own.second) <= 2048)
        GTEST_SKIP() << "the hard descriptor limit (" << own.second << ") leaves nothing to raise to";
    node.init();
    // The soft limit alone is lowered, as a service manager's default of 1024 leaves it, and at
    // the scale of this burst: left at 256, it answers some requests 500 "Too many open files".
    node.start({}, {"prlimit", "--nofile=256:"});
    const auto limits = open_file_limits(node.service_pid());
    EXPECT_EQ(limits.first, limits.second) << "the soft limit was not raised to the hard one";

    // Every connection slot kept busy, each request starting a sqlite3 with three pipes: more
    // descriptors than 256.
    std::vector<std::string> answers;
    run_in_namespace(ns, [&] {
        answers = burst_of_requests(node.port(), "GET /admin/login HTTP/1.1\r\n\r\n", 1200, kMaxLiveConnections + 64, 90s);
    });
    const auto counts = count_status_lines(answers);
    EXPECT_EQ(counts.count("HTTP/1.1 500 Internal Server Error"), 0u) << describe(counts);
    // What is not an HTTP answer is the loaded host's TCP (a dropped handshake, a reset); the
    // answers themselves are pages or the busy answer, and most requests get one.
    std::size_t answered = 0;
    for (const auto& [line, count] : counts) {
        if (!line.starts_with("HTTP/")) continue;
        answered += static_cast<std::size_t>(count);
        EXPECT_TRUE(line == "HTTP/1.1 200 OK" || line == "HTTP/1.1 503 Service Unavailable")
            << describe(counts) << node.service_output().substr(0, 3000);
    }
    EXPECT_GE(answered, answers.size() * 9 / 10) << describe(counts) << node.service_output().substr(0, 3000);
    EXPECT_EQ(node.service_output().find("Too many open files"), std::string::npos)
        << node.service_output().substr(0, 2000);
}

// Eight uploads from one address announce the largest body there is and send a byte now and then,
// and the address opens a new one whenever one ends. Meanwhile another address signs in and saves
// a folder: neither is refused for memory the uploads only announced. Each upload is cut once it
// falls far behind the pace its size needs, long before its deadline (60 s and 256 s for 8 MiB at
// the slowest link), and told why. Then the address sends eight whole 8 MiB bodies and a small one,
// the whole body memory, and never reads the answers: each body is given back once its handler has
// the answer, so the other address signs in and saves again while those answers still wait.
TEST_F(HostileLoad, EightUploadsFromOneAddressSlowOrUnreadLeaveAnotherSigningInAndSaving) {
    // Off loopback, where each address is one client.
    const std::string uploading = "198.18.0.13", operators = "198.18.0.12";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {uploading, operators}));
    const nlohmann::json summary = node.init();
    node.start();
    const std::string sign_in = form_post(node.port(), "/admin/login",
                                          "username=" + form_url_encode(summary["username"].get<std::string>()) +
                                              "&password=" + form_url_encode(summary["password"].get<std::string>()));
    const std::string upload_head = "POST /admin/login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: " + std::to_string(kMaxBodyBytes) + "\r\n\r\nu";
    constexpr std::size_t kUploads = 8;
    struct Upload {
        UniqueFd fd;
        std::chrono::steady_clock::time_point opened;
        std::string told;
    };
    std::vector<std::string> told;
    std::vector<std::chrono::steady_clock::duration> held_for;
    std::string signed_in, saved;
    run_in_namespace(ns, [&] {
        std::vector<Upload> uploads(kUploads);
        const auto open_upload = [&](Upload& upload) {
            upload.fd = connect_from(uploading, node.port(), false, std::chrono::seconds(600));
            upload.opened = std::chrono::steady_clock::now();
            upload.told.clear();
            send_bytes(upload.fd.get(), upload_head);
        };
        for (Upload& upload : uploads) open_upload(upload);
        std::atomic<bool> operator_done = false;
        std::atomic<std::size_t> cut_since_done = 0;
        std::thread attacker([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(600);
            while (cut_since_done < kUploads && std::chrono::steady_clock::now() < give_up) {
                for (Upload& upload : uploads) {
                    if (!upload.fd.valid()) continue;
                    char bytes[4096];
                    const ssize_t n = ::recv(upload.fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
                    if (n > 0) {
                        upload.told.append(bytes, static_cast<std::size_t>(n));
                        continue;
                    }
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                        (void)::send(upload.fd.get(), "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                        continue;
                    }
                    // Ended: what it was told, and a new upload in its place until the operator is done.
                    told.push_back(upload.told);
                    held_for.push_back(std::chrono::steady_clock::now() - upload.opened);
                    if (operator_done) {
                        upload.fd.reset();
                        ++cut_since_done;
                    } else {
                        open_upload(upload);
                    }
                }
                std::this_thread::sleep_for(500ms);
            }
        });
        signed_in = exchange_from(operators, node.port(), sign_in);
        const std::string cookie = session_cookie_of(signed_in);
        saved = exchange_from(operators, node.port(),
                              with_cookie(form_post(node.port(), "/admin/folders/save", "folder_name=Saved+meanwhile"), cookie));
        operator_done = true;
        attacker.join();
    });
    EXPECT_EQ(status_line_of(signed_in), "HTTP/1.1 302 Found") << signed_in.substr(0, 600);
    EXPECT_EQ(status_line_of(saved), "HTTP/1.1 302 Found") << saved.substr(0, 600);
    EXPECT_NE(saved.find("flash=folder_saved"), std::string::npos) << saved.substr(0, 600);
    EXPECT_EQ(node.rows("SELECT name FROM monitor_folders;"), nlohmann::json::parse(R"([{"name":"Saved meanwhile"}])"));
    ASSERT_GE(told.size(), kUploads);
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_TRUE(told[i].starts_with("HTTP/1.1 408 Request Timeout\r\n")) << told[i].substr(0, 300);
        EXPECT_LT(held_for[i], std::chrono::seconds(120)) << "its deadline is 316 s";
    }
    EXPECT_NE(node.service_output().find("http connection error: failed to read request body: it came far slower than its size needs ("),
              std::string::npos)
        << node.service_output().substr(0, 2000);

    // The kernel holds no more of an answer than a real path would, so an answer nobody reads
    // waits in the node's send until its deadline (30 s and more), as over the Internet.
    ASSERT_TRUE(ns.run("sysctl", {"-qw", "net.ipv4.tcp_wmem=4096 16384 16384"}).succeeded());
    static_assert(8 * kMaxBodyBytes == kBodyMemoryCeilingBytes);
    const auto unread_request = [](std::size_t size) {
        return "GET /admin/login HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(size) + "\r\n\r\nfield=" + std::string(size - 6, 'x');
    };
    // A ninth, of 135 bytes, takes what the eight leave of the ceiling (a body's first bytes come in
    // a buffer that is not counted).
    std::vector<std::string> unread(8, unread_request(kMaxBodyBytes));
    unread.push_back(unread_request(135));
    std::string signed_in_again, saved_again;
    run_in_namespace(ns, [&] {
        std::vector<UniqueFd> unread_answers;
        for (std::size_t i = 0; i < unread.size(); ++i) unread_answers.push_back(connect_from(uploading, node.port(), true));
        std::vector<std::thread> senders;
        for (std::size_t i = 0; i < unread.size(); ++i)
            senders.emplace_back([&, i] { send_bytes(unread_answers[i].get(), unread[i]); });
        for (auto& sender : senders) sender.join();
        // Every body was read whole and its answer has begun: the answers wait for their reader.
        ASSERT_TRUE(NodeInstance::wait_until([&] { return testing::connections_answered(unread_answers) == 9; }, 120s))
            << testing::connections_answered(unread_answers) << " of 9 answered";
        for (const UniqueFd& fd : unread_answers) {
            char line[12] = {};
            ASSERT_EQ(::recv(fd.get(), line, sizeof line, MSG_PEEK), static_cast<ssize_t>(sizeof line));
            ASSERT_EQ(std::string(line, sizeof line), "HTTP/1.1 200") << "the body was taken whole";
        }
        signed_in_again = exchange_from(operators, node.port(), sign_in);
        saved_again = exchange_from(operators, node.port(),
                                    with_cookie(form_post(node.port(), "/admin/folders/save", "folder_name=Saved+again"),
                                                session_cookie_of(signed_in_again)));
    });
    EXPECT_EQ(status_line_of(signed_in_again), "HTTP/1.1 302 Found") << signed_in_again.substr(0, 600);
    EXPECT_EQ(status_line_of(saved_again), "HTTP/1.1 302 Found") << saved_again.substr(0, 600);
    EXPECT_EQ(node.rows("SELECT COUNT(*) AS n FROM monitor_folders;"), nlohmann::json::parse(R"([{"n":2}])"));
}

// The operator signs in from one address; the node is restarted; fifty addresses never seen
// before then each send a wrong password at the same moment, and again once refused. The
// operator, from the address he used before the restart, signs in beside the flood, not behind
// it, however fast the machine checks passwords; the strangers are refused or told when to come
// back, and none gets in.
TEST_F(HostileLoad, AfterARestartTheOperatorsAddressSignsInBesideAFiftyAddressFlood) {
    const nlohmann::json summary = node.init();
    node.start();
    const std::string username = form_url_encode(summary["username"].get<std::string>());
    const std::string right = form_post(node.port(), "/admin/login",
                                        "username=" + username + "&password=" + form_url_encode(summary["password"].get<std::string>()));
    const std::string wrong = form_post(node.port(), "/admin/login", "username=" + username + "&password=wrong");
    // Not on loopback: a sign-in there makes nobody known, since every local account connects from it.
    const std::string operators_address = "198.18.0.200";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {operators_address}));
    run_in_namespace(ns, [&] {
        EXPECT_EQ(status_line_of(exchange_from(operators_address, node.port(), right)), "HTTP/1.1 302 Found");
    });
    node.stop();
    node.start();

    // Not on loopback, whose addresses are all one client: any local account may connect from each.
    constexpr std::size_t kAddresses = 50;
    const auto address_of = [](std::size_t i) { return "198.19.0." + std::to_string(i + 1); };
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < kAddresses; ++i) addresses.push_back(address_of(i));
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, addresses));
    constexpr int kRounds = 2;
    constexpr auto kPatience = std::chrono::seconds(180);
    std::vector<std::string> answers(kAddresses * kRounds);
    std::atomic<std::size_t> answered = 0;
    std::string operator_answer;
    std::size_t answered_before = 0, answered_after = 0;
    std::chrono::steady_clock::duration took{};
    run_in_namespace(ns, [&] {
        std::latch connected(static_cast<std::ptrdiff_t>(kAddresses));
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < kAddresses; ++i)
            clients.emplace_back([&, i] {
                const std::string from = address_of(i);
                UniqueFd fd = connect_from(from, node.port(), false, kPatience);
                connected.arrive_and_wait();
                for (int round = 0; round < kRounds; ++round) {
                    if (round > 0) fd = connect_from(from, node.port(), false, kPatience);
                    send_bytes(fd.get(), wrong);
                    answers[i * kRounds + round] = read_until_close(fd.get());
                    ++answered;
                }
            });
        // The operator comes while the first wrong passwords are checked.
        EXPECT_TRUE(NodeInstance::wait_until([&] { return answered >= 1; }, kPatience)) << "no wrong login was answered";
        const auto started = std::chrono::steady_clock::now();
        answered_before = answered;
        operator_answer = exchange_from(operators_address, node.port(), right, kPatience);
        answered_after = answered;
        took = std::chrono::steady_clock::now() - started;
        for (auto& client : clients) client.join();
    });
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::cout << "[ figures  ] after a restart, the operator's sign-in beside " << kAddresses << " fresh addresses took "
              << took_ms << " ms, while " << answered_after - answered_before << " of " << answers.size()
              << " wrong logins were answered\n";
    RecordProperty("sign_in_ms_after_restart", std::to_string(took_ms));
    EXPECT_EQ(status_line_of(operator_answer), "HTTP/1.1 302 Found") << operator_answer.substr(0, 600);
    // Queued behind the fifty first wrong passwords it would wait for about all of them (or be told
    // the server is busy); beside them, for about one check per place.
    EXPECT_LT(answered_after - answered_before, kAddresses / 2);
    const auto counts = count_status_lines(answers);
    for (const std::string& answer : answers) {
        const std::string status = status_line_of(answer);
        if (status == "HTTP/1.1 401 Unauthorized") continue;
        EXPECT_TRUE(status == "HTTP/1.1 503 Service Unavailable" || status == "HTTP/1.1 429 Too Many Requests")
            << describe(counts);
        EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer.substr(0, 400);
    }
    EXPECT_EQ(node.rows("SELECT COUNT(*) AS n FROM admin_sessions;"), nlohmann::json::parse(R"([{"n":2}])"));
}

}  // namespace
}  // namespace castellavor
