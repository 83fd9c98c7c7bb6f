#include "loopback_server.hpp"
#include "support/namespace_thread.hpp"
#include "support/test_support.hpp"

#include "http/http_server.hpp"
#include "http/reverse_proxy_key.hpp"
#include "util/net.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

namespace castellavor {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::connect_loopback;
using testing::exchange;
using testing::read_until_close;
using testing::send_bytes;

// Feeds `bytes` into one end of a socket pair (then closes it) and reads a request from the other.
Result<HttpRequest> read_from_bytes(std::string bytes, HttpServerOptions options = {}) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail("socketpair failed");
    UniqueFd reading(pair[0]);
    std::thread writer([fd = UniqueFd(pair[1]), bytes = std::move(bytes)] { send_bytes(fd.get(), bytes); });
    auto request = read_http_request(reading.get(), options);
    reading.reset();
    writer.join();
    return request;
}

std::string header_line_of_length(std::size_t length) {
    std::string line = "X-Fill: ";
    line.append(length - line.size() - 2, 'v');
    return line + "\r\n";
}

TEST(HttpRequestReading, ParsesTargetHeadersCookiesAndForm) {
    const std::string body = "name=v%41&empty&name2=a+b";
    auto request = read_from_bytes("POST /admin/x?x=1&x=2&y=%41 HTTP/1.1\r\n"
                                   "content-TYPE: Application/X-WWW-Form-Urlencoded; charset=UTF-8\r\n"
                                   "Cookie: a=1; b; c = x+y ;vt_lang=%65n\r\n"
                                   "X-Colon:  a:b:c  \r\n"
                                   "no colon here\r\n"
                                   "X-Colon: second\r\n"
                                   "Content-Length: +" + std::to_string(body.size()) + "\r\n"
                                   "\r\n" + body);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/admin/x?x=1&x=2&y=%41");
    EXPECT_EQ(request->path, "/admin/x");
    EXPECT_EQ(request->query, (TextMap{{"x", "2"}, {"y", "A"}}));
    EXPECT_EQ(request->cookies, (TextMap{{"a", "1"}, {"c", "x y"}, {"vt_lang", "en"}}));
    EXPECT_EQ(request->headers.at("X-Colon"), "second");
    EXPECT_EQ(request->headers.at("content-TYPE"), "Application/X-WWW-Form-Urlencoded; charset=UTF-8");
    EXPECT_FALSE(request->headers.contains("no colon here"));
    EXPECT_EQ(request->body, body);
    EXPECT_EQ(request->form, (TextMap{{"empty", ""}, {"name", "vA"}, {"name2", "a b"}}));
}

TEST(HttpRequestReading, DefaultsAndRawFields) {
    auto bare = read_from_bytes("GET\r\n\r\n");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->method, "GET");
    EXPECT_EQ(bare->target, "/");
    EXPECT_EQ(bare->path, "/");

    // Neither case-folded nor decoded; other content types keep an empty form but the body.
    auto raw = read_from_bytes("  get   /a%20b/   HTTP/1.0 extra\r\nContent-Type: text/plain\r\n"
                               "Content-Length: 3\r\n\r\na=b");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->method, "get");
    EXPECT_EQ(raw->path, "/a%20b/");
    EXPECT_TRUE(raw->query.empty());
    EXPECT_TRUE(raw->form.empty());
    EXPECT_EQ(raw->body, "a=b");

    // The same header in two letter cases: the spelling that sorts first by bytes is the one read.
    auto twice = read_from_bytes("POST / HTTP/1.1\r\ncontent-length: 2\r\nContent-Length: 5\r\n\r\nabcde");
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->body, "abcde");

    // A stream that ends after the headers' last line still counts as complete.
    auto cut = read_from_bytes("GET /x HTTP/1.1\r\nHost: a");
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->headers.at("Host"), "a");
}

TEST(HttpRequestReading, LimitsAtTheirBoundaries) {
    const std::string line_8192 = "GET /" + std::string(8192 - 5 - 11, 'a') + " HTTP/1.1\r\n";
    ASSERT_EQ(line_8192.size(), 8192u);
    EXPECT_TRUE(read_from_bytes(line_8192 + "\r\n"));
    EXPECT_EQ(read_from_bytes("G" + line_8192 + "\r\n").error(), "request line exceeded the 8192-byte limit");

    EXPECT_TRUE(read_from_bytes("GET / HTTP/1.1\r\n" + header_line_of_length(16384) + "\r\n"));
    EXPECT_EQ(read_from_bytes("GET / HTTP/1.1\r\n" + header_line_of_length(16385) + "\r\n").error(),
              "request header exceeded the 16384-byte limit");

    // Header lines and the closing blank line together: 65536 bytes pass, one more fails.
    std::string headers;
    for (int i = 0; i < 3; ++i) headers += header_line_of_length(16384);
    headers += header_line_of_length(65536 - 3 * 16384 - 2);
    auto exact = read_from_bytes("GET / HTTP/1.1\r\n" + headers + "\r\n");
    EXPECT_TRUE(exact) << exact.error();
    headers.insert(headers.size() - 2, "v");
    EXPECT_EQ(read_from_bytes("GET / HTTP/1.1\r\n" + headers + "\r\n").error(),
              "request headers exceeded the 64 KiB limit");

    const std::string largest_body(8388608, 'b');
    auto largest = read_from_bytes("POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n" + largest_body);
    ASSERT_TRUE(largest) << largest.error();
    EXPECT_EQ(largest->body.size(), 8388608u);
    EXPECT_EQ(read_from_bytes("POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n").error(),
              "request body exceeded the 8 MiB limit");
}

TEST(HttpRequestReading, ReadErrors) {
    EXPECT_EQ(read_from_bytes("").error(), "received empty request line");
    EXPECT_EQ(read_from_bytes(" \t\r\n").error(), "received empty request line");
    for (const char* length : {"-1", "12a", "", "1 2", "18446744073709551616", "0x10"})
        EXPECT_EQ(read_from_bytes(std::string("POST / HTTP/1.1\r\nContent-Length: ") + length + "\r\n\r\n").error(),
                  "invalid Content-Length header")
            << length;
    EXPECT_EQ(read_from_bytes("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort").error(),
              "failed to read request body: failed to fill whole buffer");
}

TEST(HttpResponseWriting, ReasonPhrasesAndRefusedLineBreaks) {
    const std::vector<std::pair<uint16_t, std::string>> reasons = {
        {200, "OK"},        {201, "OK"},          {302, "Found"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"},
        {404, "Not Found"},   {405, "Method Not Allowed"}, {500, "Internal Server Error"},
        {503, "Service Unavailable"}, {418, "OK"}};
    for (const auto& [status, reason] : reasons) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd reading(pair[0]);
        {
            UniqueFd writing(pair[1]);
            ASSERT_TRUE(write_http_response(writing.get(), plain_text_response(status, "")));
        }
        EXPECT_TRUE(read_until_close(reading.get()).starts_with("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"));
    }

    HttpResponse split = redirect_response("/admin\r\nSet-Cookie: vt_admin_session=x");
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reading(pair[0]);
    {
        UniqueFd writing(pair[1]);
        EXPECT_EQ(write_http_response(writing.get(), split).error(),
                  "failed to write response headers: the value of Location holds CR or LF");
        split.headers = {{"X\nY", "v"}};
        EXPECT_FALSE(write_http_response(writing.get(), split));
        split.headers.clear();
        split.content_type = "text/plain\n";
        EXPECT_FALSE(write_http_response(writing.get(), split));
    }
    EXPECT_EQ(read_until_close(reading.get()), "");
}

TEST(HttpServer, AnswersWithExactBytes) {
    LoopbackServer server([](const HttpRequest& request) {
        HttpResponse response{"text/plain; charset=utf-8", {}, "path=" + request.path + " x=" + request.query.at("x"), 201};
        response = add_set_cookie(std::move(response), "a=1");
        return add_set_cookie(std::move(response), "b=2");
    });
    EXPECT_EQ(exchange(server.port(), "GET /admin?x=1&x=2 HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 201 OK\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 15\r\n"
              "Connection: close\r\n"
              "Cache-Control: no-store\r\n"
              "Set-Cookie: a=1\r\n"
              "Set-Cookie: b=2\r\n"
              "\r\n"
              "path=/admin x=2");
}

TEST(HttpServer, MalformedRequestsAreDroppedSilentlyAndReported) {
    LoopbackServer server([](const HttpRequest&) { return html_response("never"); });
    EXPECT_EQ(exchange(server.port(), ""), "");
    EXPECT_EQ(exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"), "");
    const auto errors = server.wait_for_errors(2);
    ASSERT_EQ(errors.size(), 2u);
    std::vector<std::string> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"http connection error: invalid Content-Length header",
                                                "http connection error: received empty request line"}));
}

TEST(HttpServer, HeaderWithLineBreakIsNeverWritten) {
    LoopbackServer server([](const HttpRequest&) { return redirect_response("/x\r\nSet-Cookie: evil=1"); });
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(server.wait_for_errors(1).at(0),
              "http connection error: failed to write response headers: the value of Location holds CR or LF");
}

TEST(HttpServer, SilentClientIsDroppedAfterReadTimeout) {
    HttpServerOptions options;
    options.read_timeout = 300ms;
    LoopbackServer server([](const HttpRequest&) { return html_response("never"); }, options);
    UniqueFd client = connect_loopback(server.port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_close(client.get()), "");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(server.wait_for_errors(1).at(0),
              "http connection error: failed to read request line: Resource temporarily unavailable (os error 11)");

    // A body that stops arriving is cut off the same way, and the client is told.
    UniqueFd partial = connect_loopback(server.port());
    send_bytes(partial.get(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(read_until_close(partial.get()).starts_with("HTTP/1.1 408 Request Timeout\r\n"));
    partial.reset();
    EXPECT_EQ(server.wait_for_errors(2).at(1),
              "http connection error: failed to read request body: Resource temporarily unavailable (os error 11)");
}

// What a client whose request was cut for coming too slowly is told, in both languages.
void expect_told_too_slow(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
    EXPECT_NE(answer.find("The request arrived too slowly and was cut off before its end; nothing was done."),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("درخواست خیلی کند رسید و پیش از پایانش قطع شد؛ کاری انجام نشد."), std::string::npos)
        << answer;
}

struct Dropped {
    std::chrono::steady_clock::duration waited;
    std::string error;
    std::string answer;
};

// A client that sends `head` at once and then `piece` every `pace`, which never trips the 20 s
// read time-out: how long until the server dropped it, the line it printed and what the client
// was told.
Dropped trickle_until_dropped(HttpServerOptions options, const std::string& head, const std::string& piece = "z",
                              std::chrono::milliseconds pace = 150ms) {
    options.read_timeout = 20s;
    LoopbackServer server([](const HttpRequest&) { return html_response("never"); }, options);
    UniqueFd client = connect_loopback(server.port());
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> dropped = false;
    std::thread trickle([&] {
        send_bytes(client.get(), head);
        for (int i = 0; i < 400 && !dropped; ++i) {
            send_bytes(client.get(), piece);
            std::this_thread::sleep_for(pace);
        }
    });
    Dropped outcome;
    outcome.answer = read_until_close(client.get());
    dropped = true;
    outcome.waited = std::chrono::steady_clock::now() - started;
    trickle.join();
    client.reset();  // as a client that has its answer does: the server stops reading what is left
    outcome.error = server.wait_for_errors(1).at(0);
    return outcome;
}

TEST(HttpServer, TricklingClientIsToldAndDroppedAtTheHeadDeadline) {
    HttpServerOptions options;
    options.head_deadline = 1200ms;
    const Dropped dropped = trickle_until_dropped(options, "GET / HTTP/1.1\r\nX-Slow: ");
    EXPECT_GE(dropped.waited, 1100ms);
    EXPECT_LT(dropped.waited, 15s);  // well before the read time-out, with room for a busy machine
    EXPECT_EQ(dropped.error,
              "http connection error: failed to read request header: "
              "the request line and headers took longer than 1200 ms");
    expect_told_too_slow(dropped.answer);
}

// A body has the request's deadline plus what its size needs at the slowest link: one that comes
// at a pace above that link is read whole, however long past the fixed deadline; a slower one is
// cut at its own deadline and told why.
TEST(HttpServer, ABodyHasTimeForItsSizeAndASlowerOneIsToldAtItsDeadline) {
    HttpServerOptions options;
    options.request_deadline = 500ms;
    options.slowest_link_rate = 4000;
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 8000\r\n\r\n";  // 500 ms + 2 s

    {
        options.read_timeout = 20s;
        LoopbackServer server(
            [](const HttpRequest& request) { return html_response(std::to_string(request.body.size())); }, options);
        UniqueFd client = connect_loopback(server.port());
        const auto started = std::chrono::steady_clock::now();
        send_bytes(client.get(), head);
        for (int piece = 0; piece < 4; ++piece) {
            if (piece > 0) std::this_thread::sleep_for(400ms);
            send_bytes(client.get(), std::string(2000, 'b'));
        }
        const std::string answer = read_until_close(client.get());
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1200ms) << "past the fixed deadline";
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n8000")) << answer;
    }

    const Dropped slow = trickle_until_dropped(options, head, std::string(500, 'b'), 400ms);  // 6.4 s in all
    EXPECT_GE(slow.waited, 2400ms);
    EXPECT_LT(slow.waited, 15s);
    EXPECT_EQ(slow.error, "http connection error: failed to read request body: the request took longer than 2500 ms");
    expect_told_too_slow(slow.answer);
}

// Past a limit the client is told which one, in both languages, and the answer reaches it while
// it still sends: what comes after the answer is read and dropped, so no reset overtakes it.
TEST(HttpServer, ARequestPastALimitIsToldWhichOne) {
    LoopbackServer server([](const HttpRequest&) { return html_response("never"); });
    std::string large_headers = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 5; ++i) large_headers += "X-Fill: " + std::string(16000, 'v') + "\r\n";
    struct Case {
        std::string request;
        std::string status_line;
        std::string english;
        std::string persian;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long",
         "The request's address is longer than the server accepts (8192 bytes); nothing was done.",
         "نشانی درخواست بلندتر از اندازه\u200cای است که سرور می\u200cپذیرد (۸۱۹۲ بایت)؛ کاری انجام نشد.",
         "request line exceeded the 8192-byte limit"},
        {large_headers + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large",
         "The request's headers are larger than the server accepts (64 KiB; often too many or too large cookies); "
         "nothing was done.",
         "سرآیندهای درخواست بزرگ\u200cتر از اندازه\u200cای است که سرور می\u200cپذیرد", "request headers exceeded the 64 KiB limit"},
        {"POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", "HTTP/1.1 413 Content Too Large",
         "The request is larger than the server accepts (8 MiB); nothing was done.",
         "درخواست بزرگ\u200cتر از اندازه\u200cای است که سرور می\u200cپذیرد (۸ مگابایت)؛ کاری انجام نشد.",
         "request body exceeded the 8 MiB limit"},
    };
    std::size_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status_line);
        UniqueFd client = connect_loopback(server.port());
        // The client goes on sending as a browser uploading a form does, until the answer came.
        std::atomic<bool> answered = false;
        std::thread sender([&] {
            send_bytes(client.get(), c.request);
            const std::string more(65536, 'm');
            for (int i = 0; i < 128 && !answered; ++i)
                if (::send(client.get(), more.data(), more.size(), MSG_NOSIGNAL) <= 0) break;
        });
        const std::string answer = read_until_close(client.get());
        answered = true;
        sender.join();
        client.reset();
        ++errors;
        EXPECT_TRUE(answer.starts_with(c.status_line + "\r\n")) << answer.substr(0, 300);
        EXPECT_NE(answer.find(c.english), std::string::npos) << answer;
        EXPECT_NE(answer.find(c.persian), std::string::npos) << answer;
        EXPECT_EQ(server.wait_for_errors(errors).at(errors - 1), "http connection error: " + c.error);
    }
}

// A client that reads its answer a little at a time makes every send go a step further, so only a
// deadline for the whole answer ends it.
TEST(HttpServer, AnAnswerReadSlowlyIsCutAtItsDeadline) {
    HttpServerOptions options;
    options.write_timeout = 1s;
    options.slowest_link_rate = 1'000'000'000'000;  // no allowance for the body's size here
    // More than the kernel's buffers on both ends take.
    auto body = std::make_shared<const std::string>(32 * 1024 * 1024, 'x');
    LoopbackServer server(
        [body](const HttpRequest&) {
            HttpResponse response = html_response("");
            response.shared_body = body;
            return response;
        },
        options);
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send_bytes(client.get(), "GET / HTTP/1.1\r\n\r\n");
    const auto started = std::chrono::steady_clock::now();
    std::size_t received = 0;
    std::atomic<bool> cut = false;
    std::thread slow_reader([&] {
        char chunk[256];
        while (!cut && std::chrono::steady_clock::now() - started < 120s) {
            const ssize_t n = ::recv(client.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) received += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto errors = server.wait_for_errors(1, 120s);
    const auto waited = std::chrono::steady_clock::now() - started;
    cut = true;
    slow_reader.join();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), "http connection error: failed to write response body: the answer took longer than 1 s");
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 30s);
    EXPECT_GT(received, 0u) << "the answer was being read";
    EXPECT_LT(received, body->size());

    // Nothing can be said once the headers went out, but their Content-Length makes the cut plain:
    // an HTTP client reads a body short of it as a failed transfer, not as the whole page.
    const ProcessOutcome fetched = testing::run_checked(
        "curl", {"-sS", "--max-time", "120", "--limit-rate", "8M", "-o", "/dev/null", "-w", "%{size_download}",
                 "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    EXPECT_EQ(fetched.exit_code, 18) << fetched.stderr_bytes;  // a partial file
    EXPECT_NE(fetched.stderr_bytes.find("transfer closed with"), std::string::npos) << fetched.stderr_bytes;
    EXPECT_LT(std::stoull("0" + fetched.stdout_text()), body->size());
    EXPECT_EQ(server.wait_for_errors(2).size(), 2u);
}

// Bytes still waiting in the receive queues of the server's ends of connections to `port`.
std::size_t unread_by_server(uint16_t port) {
    const ProcessOutcome listed =
        testing::run_checked("ss", {"-Htn", "state", "established", "sport", "=", ":" + std::to_string(port)});
    std::istringstream lines(listed.stdout_text());
    std::size_t unread = 0;
    for (std::string line; std::getline(lines, line);) unread += std::stoul(line);
    return unread;
}

// Bodies are counted by the bytes that came, from their headers until their answer. When they
// reach the ceiling, another network's body takes the memory of the one over its share, whose
// client is told the server is busy; a network over its share is refused itself. Three clients off
// loopback, where each address is one (in a namespace of the test's own).
TEST(HttpServer, BodyMemoryIsTakenAsBytesArriveAndGoesToTheNetworkBelowItsShare) {
    testing::NetworkNamespace ns;
    const char *announcing = "198.18.2.3", *holding = "198.18.2.1", *other = "198.18.2.2";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {announcing, holding, other}));
    testing::run_in_namespace(ns, [&] {
        HttpServerOptions options;
        options.body_memory_ceiling = 1000;
        LoopbackServer server(
            [](const HttpRequest& request) { return html_response(std::to_string(request.body.size())); }, options);
        const auto post = [](std::size_t announced, std::size_t sent) {
            return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + std::string(sent, 'a');
        };
        const auto held_by_server = [&] {
            return testing::wait_until([&] { return unread_by_server(server.port()) == 0; }, 60s, 20ms);
        };
        // Announcing takes nothing: bodies of 8 MiB announced from one address leave room for the rest.
        std::vector<UniqueFd> announced;
        for (int i = 0; i < 8; ++i) {
            announced.push_back(connect_loopback(server.port(), announcing));
            send_bytes(announced.back().get(), post(kMaxBodyBytes, 1));
        }
        UniqueFd holder = connect_loopback(server.port(), holding);
        send_bytes(holder.get(), post(950, 900));
        ASSERT_TRUE(held_by_server());

        // The ceiling is reached: the other client, within its third of it, takes the memory of the
        // holding client's body, which holds more than a third.
        EXPECT_TRUE(exchange(server.port(), post(300, 300), other).ends_with("\r\n\r\n300"));
        const std::string cut = read_until_close(holder.get());
        EXPECT_TRUE(cut.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << cut;
        EXPECT_NE(cut.find("\r\n\r\nThe server holds as many uploads as it can just now; nothing was done. Send it again "
                           "in a moment.\nسرور هم\u200cاکنون بیش از این بارگذاری نمی\u200cپذیرد؛ کاری انجام نشد. کمی بعد "
                           "دوباره بفرستید.\n"),
                  std::string::npos)
            << cut;
        EXPECT_EQ(server.wait_for_errors(1).at(0),
                  "http connection error: request body refused: its memory was given to a client holding less than its "
                  "share");

        // A network over its share (half, between two) is refused, and its own body with less still
        // to come is kept.
        UniqueFd again = connect_loopback(server.port(), holding);
        send_bytes(again.get(), post(950, 900));
        ASSERT_TRUE(held_by_server());
        const std::string refused = exchange(server.port(), post(200, 200), holding);
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
        EXPECT_EQ(server.wait_for_errors(2).at(1),
                  "http connection error: request body refused: the bodies in memory would pass their ceiling of 1000 "
                  "bytes, and this client holds more than its share");
        send_bytes(again.get(), std::string(50, 'a'));
        EXPECT_TRUE(read_until_close(again.get()).ends_with("\r\n\r\n950"));
        EXPECT_TRUE(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").ends_with("\r\n\r\n0"));
        EXPECT_EQ(testing::connections_answered(announced), 0) << "the announced bodies are still waited for";
    });
}

// A body far slower than its size needs is cut once it falls behind a quarter of the pace its
// deadline sets, long before that deadline, and told why.
TEST(HttpServer, ABodyFarSlowerThanItsSizeNeedsIsCutLongBeforeItsDeadline) {
    HttpServerOptions options;
    options.request_deadline = 1s;
    options.slowest_link_rate = 1000;
    // 1 s and 20 s for 20000 bytes at the slowest link: the pace is judged after the first second.
    const Dropped slow =
        trickle_until_dropped(options, "POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(100, 'b'),
                              std::string(10, 'b'), 200ms);
    EXPECT_GE(slow.waited, 1s);
    EXPECT_LT(slow.waited, 15s) << "well before the 21 s deadline";
    EXPECT_TRUE(slow.error.starts_with("http connection error: failed to read request body: it came far slower than its size needs ("))
        << slow.error;
    expect_told_too_slow(slow.answer);
}

TEST(HttpServer, ConnectionThatSendsNothingIsDroppedAtTheFirstByteDeadline) {
    HttpServerOptions options;
    options.first_byte_timeout = 300ms;
    options.read_timeout = 20s;
    LoopbackServer server([](const HttpRequest& request) { return html_response(request.path); }, options);
    UniqueFd silent = connect_loopback(server.port());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_close(silent.get()), "");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(server.wait_for_errors(1).at(0),
              "http connection error: failed to read request line: nothing arrived within 300 ms");

    // Once a byte came, the request has the read time-out and the head deadline, not that one.
    UniqueFd slow = connect_loopback(server.port());
    send_bytes(slow.get(), "G");
    std::this_thread::sleep_for(600ms);  // the client's own pace, past the first-byte deadline
    send_bytes(slow.get(), "ET /late HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(read_until_close(slow.get()).ends_with("\r\n\r\n/late"));
}

// 300 idle connections from loopback, one client whichever of its addresses it uses; slots are
// 256. The other client is off loopback (in a namespace of the test's own).
TEST(HttpServer, OneAddressHoldingEverySlotCannotKeepAnotherOut) {
    testing::NetworkNamespace ns;
    const char* another = "198.18.0.2";
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, {another}));
    testing::run_in_namespace(ns, [&] {
        HttpServerOptions options;
        options.read_timeout = 20s;
        options.first_byte_timeout = 20s;
        LoopbackServer server([](const HttpRequest&) { return html_response("ok"); }, options);
        // Silent, they reach the listener a second later, those made together in any order: the
        // oldest first on its own, then the rest of the slots, then those past them.
        std::vector<UniqueFd> idle;
        for (const int up_to : {1, static_cast<int>(kMaxLiveConnections), 300}) {
            while (static_cast<int>(idle.size()) < up_to)
                idle.push_back(connect_loopback(server.port(), "127.0.0.1"));
            ASSERT_TRUE(testing::wait_until_handed_over(server.port()));
        }
        // Loopback is the way in of many clients (a reverse proxy's) besides the local one: the ones
        // past the slots wait beyond them until their heads say who they are, a few at most; past
        // those the one waiting longest is answered 503 at once. Then every slot is held.
        const int told_busy = 300 - static_cast<int>(kMaxLiveConnections + kProvisionalConnections);
        const auto answered = [&] { return testing::connections_answered(idle); };
        for (int attempt = 0; attempt < 3000 && answered() < told_busy; ++attempt)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(answered(), told_busy);
        for (int i = 0; i < static_cast<int>(kMaxLiveConnections); ++i)
            ASSERT_EQ(testing::peek_answer(idle[i].get()), testing::PeekedAnswer::Nothing) << i;

        // Another address is served at once, in the slot of the first address's oldest connection.
        const auto started = std::chrono::steady_clock::now();
        const std::string other = exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", another);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_TRUE(other.starts_with("HTTP/1.1 200 OK\r\n")) << other;
        EXPECT_EQ(server.wait_for_errors(1).at(0),
                  "http connection error: the connection was closed to give its slot to another client");
        EXPECT_EQ(read_until_close(idle.front().get()), "");

        // The crowding address may take the freed slot again, but takes no slot from anyone: once
        // the slots are full, its request gets the busy answer, from any other loopback address too.
        idle.push_back(connect_loopback(server.port(), "127.0.0.1"));
        ASSERT_TRUE(testing::wait_until_handed_over(server.port()));
        for (const char* local : {"127.0.0.1", "127.0.0.2", "127.201.3.4"})
            EXPECT_TRUE(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", local)
                            .starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
                << local;
        for (int i = 1; i < static_cast<int>(kMaxLiveConnections); ++i)
            EXPECT_EQ(testing::peek_answer(idle[i].get()), testing::PeekedAnswer::Nothing) << i;
    });
}

// Ten networks holding thirty idle connections each fill every slot between them; a newcomer from
// an eleventh takes the slot of the longest idle, and a network that signed in before keeps its own
// idle connection, the oldest of all, however many come. Off loopback, where each address is one
// client (in a namespace of the test's own).
TEST(HttpServer, TenNetworksHoldingEverySlotLeaveRoomForANewcomer) {
    testing::NetworkNamespace ns;
    std::vector<std::string> networks;
    for (int i = 1; i <= 10; ++i) networks.push_back("198.18.1." + std::to_string(i));
    for (const std::string& address : std::vector<std::string>{"198.18.0.50", "198.18.0.99"}) networks.push_back(address);
    ASSERT_TRUE(testing::add_addresses_to_lo(ns, networks));
    testing::run_in_namespace(ns, [&] {
        HttpServerOptions options;
        options.read_timeout = 300s;
        options.first_byte_timeout = 300s;
        options.known_network = [](const std::string& network) { return network == "198.18.0.50"; };
        LoopbackServer server([](const HttpRequest&) { return html_response("ok"); }, options);
        UniqueFd operators = connect_loopback(server.port(), "198.18.0.50");
        ASSERT_TRUE(testing::wait_until_handed_over(server.port())) << "the oldest of all";
        std::vector<UniqueFd> idle;
        for (int i = 0; i < 300; ++i) idle.push_back(connect_loopback(server.port(), networks[i % 10].c_str()));
        // The networks take slots from one another until they hold about as many each; past that
        // they are answered busy at once.
        ASSERT_TRUE(testing::wait_until(
            [&] {
                int closed = 0;
                for (const UniqueFd& fd : idle) {
                    char byte;
                    const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
                    closed += n >= 0;
                }
                return closed >= 300 - static_cast<int>(kMaxLiveConnections) + 1;
            },
            60s));

        for (int newcomer = 0; newcomer < 20; ++newcomer) {
            const std::string answer = exchange(server.port(), "GET / HTTP/1.1\r\n\r\n", "198.18.0.99");
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << newcomer << ": " << answer;
        }
        char byte;
        EXPECT_EQ(::recv(operators.get(), &byte, 1, MSG_DONTWAIT), -1) << "the operator's connection is still open";
        EXPECT_EQ(errno, EAGAIN);
        send_bytes(operators.get(), "GET / HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(read_until_close(operators.get()).starts_with("HTTP/1.1 200 OK\r\n"));
    });
}

// Forwarded headers are believed only from a loopback peer whose request shows the reverse
// proxy's key, which no handler then sees; a local client naming a client without it is taken for
// what it is, and the node says once what a proxy needs.
TEST(HttpServer, ForwardedHeadersAreBelievedOnlyWithTheProxysKey) {
    HttpServerOptions options;
    options.proxy_key = std::string(64, 'k');
    options.proxy_key_path = "/data/nginx_proxy_key.conf";
    LoopbackServer server(
        [](const HttpRequest& request) {
            const bool key_seen = find_header(request.headers, kProxyKeyHeader) != nullptr;
            return html_response(request.client_address + " " + (request.from_proxy ? "proxy " : "direct ") +
                                 forwarded_client_address(request) + (key_seen ? " key seen" : ""));
        },
        options);
    const auto body_of = [&](const std::string& headers) {
        const std::string answer = exchange(server.port(), "GET / HTTP/1.1\r\n" + headers + "\r\n");
        return answer.substr(answer.find("\r\n\r\n") + 4);
    };
    const std::string key = "X-Castellavor-Proxy-Key: " + options.proxy_key + "\r\n";
    EXPECT_EQ(body_of(key + "X-Real-IP: 203.0.113.7\r\n"), "127.0.0.1 proxy 203.0.113.7");
    EXPECT_EQ(body_of("x-castellavor-proxy-key: " + options.proxy_key + "\r\nX-Real-IP: 2001:db8::7\r\n"),
              "127.0.0.1 proxy 2001:db8::7");
    EXPECT_EQ(body_of(key + "X-Real-IP: not an address\r\n"), "127.0.0.1 proxy 127.0.0.1");
    EXPECT_EQ(body_of("X-Castellavor-Proxy-Key: " + std::string(64, 'j') + "\r\nX-Real-IP: 203.0.113.7\r\n"),
              "127.0.0.1 direct 127.0.0.1");
    EXPECT_EQ(body_of("X-Real-IP: 203.0.113.7\r\nX-Forwarded-Proto: https\r\n"), "127.0.0.1 direct 127.0.0.1");
    EXPECT_EQ(body_of("X-Forwarded-Proto: https\r\n"), "127.0.0.1 direct 127.0.0.1");
    const std::vector<std::string> said = server.wait_for_errors(1);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "forwarded headers (X-Real-IP, X-Forwarded-Proto) from a local client that did not show the "
                       "reverse proxy's key are not believed: a reverse proxy needs the panel's suggested nginx "
                       "block, which includes /data/nginx_proxy_key.conf");

    // Without a key set, nothing proves a proxy.
    LoopbackServer unkeyed([](const HttpRequest& request) { return html_response(request.from_proxy ? "proxy" : "direct"); });
    EXPECT_TRUE(exchange(unkeyed.port(), "GET / HTTP/1.1\r\nX-Castellavor-Proxy-Key: \r\nX-Real-IP: 203.0.113.7\r\n\r\n")
                    .ends_with("direct"));
}

// A local account holds every slot with silent connections from loopback, where the reverse proxy
// comes from too. Through the proxy, the operator's request with his session is served in the slot
// of the longest idle; so is another client the proxy names, which holds fewer slots than the
// crowd. The crowd's own newcomer, without the key, gets the busy answer.
TEST(HttpServer, BehindTheProxyASessionAndAnotherClientGetPastALocalCrowd) {
    HttpServerOptions options;
    options.read_timeout = 300s;
    options.first_byte_timeout = 300s;
    options.proxy_key = std::string(64, 'k');
    options.shows_session = [](const HttpRequest& head) { return head.cookies.contains("session"); };
    LoopbackServer server([](const HttpRequest& request) { return html_response(forwarded_client_address(request)); },
                          options);
    std::vector<UniqueFd> crowd;
    for (std::size_t i = 0; i < kMaxLiveConnections; ++i) crowd.push_back(connect_loopback(server.port(), "127.0.0.1"));
    ASSERT_TRUE(testing::wait_until_handed_over(server.port()));
    // Once they hold every slot, a newcomer from there waits beyond them.
    std::vector<UniqueFd> waiting;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            waiting.push_back(connect_loopback(server.port(), "127.0.0.1"));
            return testing::connections_answered(waiting) > 0;
        },
        60s));
    // Each answered request frees a slot: the crowd takes it again before the next one comes.
    const auto status_behind_the_crowd = [&](const std::string& request) {
        crowd.push_back(connect_loopback(server.port(), "127.0.0.1"));
        EXPECT_TRUE(testing::wait_until_handed_over(server.port()));
        const std::string answer = exchange(server.port(), request);
        return answer.substr(0, answer.find("\r\n"));
    };
    const std::string proxied = "GET / HTTP/1.1\r\nX-Castellavor-Proxy-Key: " + options.proxy_key + "\r\nX-Real-IP: ";
    EXPECT_EQ(status_behind_the_crowd(proxied + "192.0.2.1\r\nCookie: session=1\r\n\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_behind_the_crowd(proxied + "198.51.100.9\r\n\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_behind_the_crowd("GET / HTTP/1.1\r\nCookie: session=1\r\n\r\n"), "HTTP/1.1 200 OK")
        << "a session is a session, however it came";
    EXPECT_EQ(status_behind_the_crowd("GET / HTTP/1.1\r\nX-Real-IP: 198.51.100.9\r\n\r\n"),
              "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(testing::peek_answer(crowd.back().get()), testing::PeekedAnswer::Nothing);

    // The proxy sends a head a moment after its connection (its own pace), while the crowd makes
    // more silent connections than there are places beyond the slots: the listener meets that
    // connection with its head, so it is never pushed out as one that sent nothing.
    UniqueFd late = connect_loopback(server.port(), "127.0.0.1");
    for (std::size_t i = 0; i <= kProvisionalConnections; ++i) crowd.push_back(connect_loopback(server.port(), "127.0.0.1"));
    std::this_thread::sleep_for(200ms);
    send_bytes(late.get(), proxied + "192.0.2.1\r\nCookie: session=1\r\n\r\n");
    const std::string late_answer = read_until_close(late.get());
    EXPECT_EQ(late_answer.substr(0, late_answer.find("\r\n")), "HTTP/1.1 200 OK");

    // Handed over silent a second after they connected, two wait beyond the slots; each is decided
    // as soon as its head comes, as at accept: the crowd's own takes no slot, the session does.
    UniqueFd crowds_late = connect_loopback(server.port(), "127.0.0.1");
    UniqueFd proxied_late = connect_loopback(server.port(), "127.0.0.1");
    ASSERT_TRUE(testing::wait_until_handed_over(server.port()));
    for (const auto& [fd, head, wanted] :
         {std::tuple{crowds_late.get(), std::string("GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 503 Service Unavailable"},
          std::tuple{proxied_late.get(), proxied + "192.0.2.1\r\nCookie: session=1\r\n\r\n", "HTTP/1.1 200 OK"}}) {
        send_bytes(fd, head);
        const std::string answer = read_until_close(fd);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), wanted);
    }
}

TEST(HttpServer, BusyAnswerWhile256ConnectionsAreLive) {
    HttpServerOptions options;
    options.read_timeout = 20s;
    std::atomic<int> served = 0;
    LoopbackServer server(
        [&served](const HttpRequest&) {
            ++served;
            return html_response("ok");
        },
        options);
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 256; ++i) idle.push_back(connect_loopback(server.port()));
    ASSERT_TRUE(testing::wait_until_handed_over(server.port()));
    const std::string busy =
        "HTTP/1.1 503 Service Unavailable\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 29\r\n"
        "Connection: close\r\n"
        "Cache-Control: no-store\r\n"
        "\r\n"
        "server is busy; retry shortly";
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), busy);
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\n\r\n"), busy);
    EXPECT_EQ(served, 0);

    // Releasing the held connections frees their slots again.
    idle.clear();
    server.wait_for_errors(256);
    std::string answer;
    EXPECT_TRUE(testing::wait_until(
        [&] { return (answer = exchange(server.port(), "GET / HTTP/1.1\r\n\r\n")).starts_with("HTTP/1.1 200 OK"); },
        60s))
        << answer;
}

TEST(HttpServer, BindFailuresNameTheAddress) {
    auto handler = std::make_shared<const RequestHandler>([](const HttpRequest&) { return html_response(""); });
    LoopbackServer holder([](const HttpRequest&) { return html_response(""); });
    const std::string taken = "127.0.0.1:" + std::to_string(holder.port());
    EXPECT_EQ(serve_http(taken, handler).error(),
              "failed to bind " + taken + ": Address already in use (os error 98)");
    EXPECT_EQ(serve_http("nonsense", handler).error(), "failed to bind nonsense: invalid socket address");
    EXPECT_EQ(serve_http("127.0.0.1:99999", handler).error(), "failed to bind 127.0.0.1:99999: invalid port value");
    EXPECT_TRUE(serve_http("[::1:80", handler).error().starts_with("failed to bind [::1:80: "));
}

TEST(HttpServer, ListensOnBracketedIpv6) {
    const uint16_t port = find_free_local_port().value();
    auto listener = bind_http_listener("[::1]:" + std::to_string(port));
    if (!listener && listener.error().find("Cannot assign requested address") != std::string::npos)
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener) << listener.error();
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.ss_family, AF_INET6);
}

}  // namespace
}  // namespace castellavor
