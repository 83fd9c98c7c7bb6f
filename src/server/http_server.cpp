#include "server/http_server.hpp"

#include "util/heap_release.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

namespace castellavor {
namespace {

using Clock = std::chrono::steady_clock;

std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string byte_count_text(uint64_t bytes) {
    constexpr uint64_t kMiB = 1024 * 1024;
    return bytes >= kMiB && bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

// The connection's read side: an 8192-byte buffer over the socket. Every wait is bounded by the
// read time-out and, while a deadline is set, by the deadline.
class ConnectionReader {
public:
    ConnectionReader(int fd, std::chrono::milliseconds read_timeout) : fd_(fd), read_timeout_(read_timeout) {}

    void set_deadline(std::optional<Clock::time_point> deadline, std::string cause) {
        deadline_ = deadline;
        deadline_cause_ = std::move(cause);
    }

    std::size_t buffered() const { return end_ - begin_; }
    std::string_view peek() const { return {buffer_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t count) { begin_ += count; }

    // Refills the empty buffer; 0 at the end of the stream; the error is the cause alone.
    Result<std::size_t> fill() {
        begin_ = end_ = 0;
        auto received = receive(buffer_.data(), buffer_.size());
        if (received) end_ = *received;
        return received;
    }

    // Reads straight into `out`, bypassing the buffer (used once the buffer is drained).
    Result<std::size_t> receive(char* out, std::size_t capacity) {
        for (;;) {
            auto wait = read_timeout_;
            bool deadline_decides = false;
            if (deadline_) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
                if (left.count() <= 0) return fail(deadline_cause_);
                if (left < wait) wait = left, deadline_decides = true;
            }
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return fail(os_error_text(errno));
            if (ready == 0) {
                if (deadline_decides) return fail(deadline_cause_);
                return fail(os_error_text(EAGAIN));  // what the socket's own receive time-out reports
            }
            const ssize_t n = ::recv(fd_, out, capacity, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(os_error_text(errno));
            return static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::chrono::milliseconds read_timeout_;
    std::optional<Clock::time_point> deadline_;
    std::string deadline_cause_;
    std::array<char, kConnectionBufferBytes> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct LimitedLine {
    std::string text;         // decoded as UTF-8, line end included
    std::size_t raw_length;   // bytes read, line end included
};

// One line up to and including its LF, never more than limit + 1 bytes read.
Result<LimitedLine> read_limited_line(ConnectionReader& reader, std::size_t limit, std::string_view what) {
    std::string bytes;
    bytes.reserve(1024);
    while (bytes.size() <= limit) {
        if (reader.buffered() == 0) {
            auto filled = reader.fill();
            if (!filled) return fail("failed to read " + std::string(what) + ": " + filled.error());
            if (*filled == 0) break;
        }
        const std::string_view available = reader.peek();
        const std::size_t room = limit + 1 - bytes.size();
        const std::size_t newline = available.substr(0, room).find('\n');
        const std::size_t take = newline == std::string_view::npos ? std::min(room, available.size()) : newline + 1;
        bytes.append(available.substr(0, take));
        reader.consume(take);
        if (newline != std::string_view::npos) break;
    }
    if (bytes.size() > limit) return fail(std::string(what) + " exceeded the " + std::to_string(limit) + "-byte limit");
    const std::size_t raw_length = bytes.size();
    return LimitedLine{sanitize_utf8(bytes), raw_length};
}

// The announced length is already counted against the body memory ceiling (or the caller holds
// no ceiling and reads small test bodies), so the buffer is sized once instead of doubling.
Result<std::string> read_body(ConnectionReader& reader, uint64_t length) {
    std::string body;
    body.reserve(static_cast<std::size_t>(length));
    const std::size_t from_buffer = static_cast<std::size_t>(std::min<uint64_t>(length, reader.buffered()));
    body.append(reader.peek().substr(0, from_buffer));
    reader.consume(from_buffer);
    std::array<char, 65536> chunk;
    while (body.size() < length) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length - body.size(), chunk.size()));
        auto received = reader.receive(chunk.data(), want);
        if (!received) return fail("failed to read request body: " + received.error());
        if (*received == 0) return fail("failed to read request body: failed to fill whole buffer");
        body.append(chunk.data(), *received);
    }
    return body;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && to_lower_ascii(a) == to_lower_ascii(b);
}

// The server's own header lookups: the first name in byte order that matches without ASCII case.
const std::string* find_header(const TextMap& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (equals_ignoring_ascii_case(key, name)) return &value;
    return nullptr;
}

TextMap parse_cookie_header(std::string_view header) {
    TextMap cookies;
    while (true) {
        const std::size_t semicolon = header.find(';');
        const std::string_view piece = trim(header.substr(0, semicolon));
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos)
            cookies.insert_or_assign(std::string(trim(piece.substr(0, equals))),
                                     percent_decode(trim(piece.substr(equals + 1))));
        if (semicolon == std::string_view::npos) break;
        header.remove_prefix(semicolon + 1);
    }
    return cookies;
}

Status read_headers(ConnectionReader& reader, TextMap& headers) {
    std::size_t total = 0;
    for (;;) {
        auto line = read_limited_line(reader, kMaxHeaderLineBytes, "request header");
        if (!line) return fail(line.error());
        total = total > kMaxHeaderBytes ? total : total + line->raw_length;  // stops growing once over
        if (total > kMaxHeaderBytes) return fail("request headers exceeded the 64 KiB limit");
        if (line->raw_length == 0) return ok();
        std::string_view text = line->text;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        if (text.empty()) return ok();
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        headers.insert_or_assign(std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1))));
    }
}

const char* reason_phrase(uint16_t status) {
    switch (status) {
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

Status send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

Status set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return fail(os_error_text(errno));
    return ok();
}

// The listener for one resolved address, or the cause of its failure.
Result<UniqueFd> listen_on(const addrinfo& address) {
    UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (!fd.valid()) return fail(os_error_text(errno));
    const int yes = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return fail(os_error_text(errno));
    if (::bind(fd.get(), address.ai_addr, address.ai_addrlen) != 0) return fail(os_error_text(errno));
    if (::listen(fd.get(), kListenBacklog) != 0) return fail(os_error_text(errno));
    return fd;
}

Result<UniqueFd> bind_first_address(const std::string& bind_addr) {
    auto target = split_host_port(bind_addr);
    if (!target) return fail(target.error());
    const std::string port_text = std::to_string(target->port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(target->host.c_str(), port_text.c_str(), &hints, &found);
    if (code != 0) return fail(code == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(code)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    std::string last_cause = "could not resolve to any addresses";
    for (const addrinfo* address = found; address; address = address->ai_next) {
        auto listener = listen_on(*address);
        if (listener) return listener;
        last_cause = listener.error();
    }
    return fail(last_cause);
}

HttpResponse busy_response() { return plain_text_response(503, "server is busy; retry shortly"); }

void print_error_line(const HttpServerOptions& options, const std::string& line) {
    if (options.report_error) options.report_error(line);
    else std::cerr << (line + "\n") << std::flush;
}

// A request up to its body: the line, the headers and the announced body length.
struct RequestHead {
    HttpRequest request;
    uint64_t body_length = 0;
    Clock::time_point deadline;
    std::string deadline_cause;
};

Result<RequestHead> read_request_head(ConnectionReader& reader, const HttpServerOptions& options,
                                      Clock::time_point started) {
    RequestHead head;
    head.deadline = started + options.request_deadline;
    head.deadline_cause = "the request took longer than " + duration_text(options.request_deadline);
    if (started + options.head_deadline <= head.deadline)
        reader.set_deadline(started + options.head_deadline,
                            "the request line and headers took longer than " + duration_text(options.head_deadline));
    else
        reader.set_deadline(head.deadline, head.deadline_cause);

    auto request_line = read_limited_line(reader, kMaxRequestLineBytes, "request line");
    if (!request_line) return fail(request_line.error());
    const auto words = split_white_space(request_line->text);
    if (words.empty()) return fail("received empty request line");
    HttpRequest& request = head.request;
    request.method = std::string(words[0]);
    request.target = words.size() > 1 ? std::string(words[1]) : "/";

    if (auto headers = read_headers(reader, request.headers); !headers) return fail(headers.error());

    if (const std::string* length_text = find_header(request.headers, "Content-Length")) {
        if (!parse_unsigned_decimal(*length_text, head.body_length)) return fail("invalid Content-Length header");
        if (head.body_length > kMaxBodyBytes) return fail("request body exceeded the 8 MiB limit");
    }
    return head;
}

// The body within the whole request's deadline, then the maps parsed from target, cookies and form.
Result<HttpRequest> read_request_rest(ConnectionReader& reader, RequestHead head) {
    HttpRequest request = std::move(head.request);
    if (head.body_length > 0) {
        reader.set_deadline(head.deadline, head.deadline_cause);
        auto body = read_body(reader, head.body_length);
        if (!body) return fail(body.error());
        request.body = std::move(*body);
    }

    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = parse_urlencoded_form(std::string_view(request.target).substr(question + 1));

    if (const std::string* cookie = find_header(request.headers, "Cookie")) request.cookies = parse_cookie_header(*cookie);

    const std::string* content_type = find_header(request.headers, "Content-Type");
    if (content_type && to_lower_ascii(*content_type).starts_with("application/x-www-form-urlencoded"))
        request.form = parse_urlencoded_form(sanitize_utf8(request.body));
    return request;
}

// The bytes of request bodies held across all connections. A body is counted by its announced
// length from the moment its headers are read until its response is written.
class BodyMemoryBudget : public std::enable_shared_from_this<BodyMemoryBudget> {
public:
    explicit BodyMemoryBudget(uint64_t ceiling) : ceiling_(ceiling) {}

    class Reservation {
    public:
        Reservation(std::shared_ptr<BodyMemoryBudget> budget, uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
        Reservation(Reservation&&) = default;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation() {
            if (budget_) budget_->release(bytes_);
        }

    private:
        std::shared_ptr<BodyMemoryBudget> budget_;
        uint64_t bytes_;
    };

    // Nothing when the bytes would pass the ceiling.
    std::optional<Reservation> reserve(uint64_t bytes) {
        uint64_t held = held_.load();
        do {
            if (bytes > ceiling_ || held > ceiling_ - bytes) return std::nullopt;
        } while (!held_.compare_exchange_weak(held, held + bytes));
        if (bytes >= kLargeBodyBytes) large_since_release_ = true;
        return std::optional<Reservation>(std::in_place, shared_from_this(), bytes);
    }

private:
    // Bodies from this size on come from blocks of their own that the allocator may keep
    // after they are freed; once no body is held, those pages go back to the system.
    static constexpr uint64_t kLargeBodyBytes = 1024 * 1024;

    void release(uint64_t bytes) {
        if (held_.fetch_sub(bytes) == bytes && large_since_release_.exchange(false)) release_free_heap_memory();
    }

    const uint64_t ceiling_;
    std::atomic<uint64_t> held_ = 0;
    std::atomic<bool> large_since_release_ = false;
};

struct ConnectionTask {
    UniqueFd socket;
    std::shared_ptr<std::atomic<std::size_t>> live_connections;
    PanelHandler handler;
    std::shared_ptr<const HttpServerOptions> options;
    std::shared_ptr<BodyMemoryBudget> body_budget;
};

Status serve_one_request(int fd, const RequestHandler& handler, const HttpServerOptions& options,
                         BodyMemoryBudget& body_budget) {
    const auto started = Clock::now();
    if (auto set = set_socket_timeout(fd, SO_RCVTIMEO, options.read_timeout); !set)
        return fail("failed to set connection read timeout: " + set.error());
    if (auto set = set_socket_timeout(fd, SO_SNDTIMEO, options.write_timeout); !set)
        return fail("failed to set connection write timeout: " + set.error());
    ConnectionReader reader(fd, options.read_timeout);
    auto head = read_request_head(reader, options, started);
    if (!head) return fail(head.error());
    // Held until the response is written: the handler works on the body until then.
    auto held_body = body_budget.reserve(head->body_length);
    if (!held_body) {
        (void)write_http_response(fd, busy_response());
        return fail("request body refused: the bodies in memory would pass their ceiling of " +
                    byte_count_text(options.body_memory_ceiling));
    }
    auto request = read_request_rest(reader, std::move(*head));
    if (!request) return fail(request.error());
    HttpResponse response;
    try {
        response = handler(*request);
    } catch (const std::exception& error) {
        // A throwing handler must not take the whole service down with its detached thread.
        return fail(std::string("request handler failed: ") + error.what());
    }
    return write_http_response(fd, response);
}

// The body of a connection thread: one request, one response, then the socket is closed.
void handle_http_connection(ConnectionTask task) {
    const Status served = serve_one_request(task.socket.get(), *task.handler, *task.options, *task.body_budget);
    task.socket.reset();
    if (!served) print_error_line(*task.options, "http connection error: " + served.error());
    task.live_connections->fetch_sub(1);
}

// Connection threads get 2 MiB stacks instead of the 8 MiB default: a handler needs far less,
// and glibc keeps 40 MiB of freed stacks for reuse, so a burst of connections reuses a few
// cached stacks rather than mapping and unmapping one each. That mapping was most of the CPU a
// connection cost when its answer was kept.
constexpr std::size_t kConnectionStackBytes = 2 * 1024 * 1024;

void* connection_thread_main(void* argument) {
    std::unique_ptr<ConnectionTask> task(static_cast<ConnectionTask*>(argument));
    handle_http_connection(std::move(*task));
    return nullptr;
}

// Starts the task on a detached thread; the error is the cause when no thread can be had.
Status start_connection_thread(ConnectionTask task) {
    pthread_attr_t attributes;
    if (const int error = ::pthread_attr_init(&attributes); error != 0) return fail(os_error_text(error));
    ::pthread_attr_setstacksize(&attributes, kConnectionStackBytes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<ConnectionTask>(std::move(task));
    pthread_t thread;
    const int error = ::pthread_create(&thread, &attributes, connection_thread_main, owned.get());
    ::pthread_attr_destroy(&attributes);
    if (error != 0) return fail(os_error_text(error));
    owned.release();  // the thread owns it now
    return ok();
}

}  // namespace

Result<HttpRequest> read_http_request(int socket_fd, const HttpServerOptions& options) {
    ConnectionReader reader(socket_fd, options.read_timeout);
    auto head = read_request_head(reader, options, Clock::now());
    if (!head) return fail(head.error());
    return read_request_rest(reader, std::move(*head));
}

Status write_http_response(int socket_fd, const HttpResponse& response) {
    // A line break inside a header would let a value written by a handler split the response.
    if (holds_line_break(response.content_type))
        return fail("failed to write response headers: the value of Content-Type holds CR or LF");
    for (const auto& [name, value] : response.headers) {
        if (holds_line_break(name)) return fail("failed to write response headers: a header name holds CR or LF");
        if (holds_line_break(value))
            return fail("failed to write response headers: the value of " + sanitize_utf8(name) + " holds CR or LF");
    }

    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    head += "Content-Type: " + response.content_type + "\r\n";
    const std::string_view body = response.body_bytes();
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n";
    head += "Cache-Control: no-store\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (auto sent = send_all(socket_fd, head); !sent) return fail("failed to write response headers: " + sent.error());
    if (auto sent = send_all(socket_fd, body); !sent) return fail("failed to write response body: " + sent.error());
    return ok();
}

Result<UniqueFd> bind_http_listener(const std::string& bind_addr) {
    auto listener = bind_first_address(bind_addr);
    if (!listener) return fail("failed to bind " + bind_addr + ": " + listener.error());
    return listener;
}

void run_http_accept_loop(int listener_fd, PanelHandler handler, const HttpServerOptions& options) {
    const auto shared_options = std::make_shared<const HttpServerOptions>(options);
    const auto live_connections = std::make_shared<std::atomic<std::size_t>>(0);
    const auto body_budget = std::make_shared<BodyMemoryBudget>(options.body_memory_ceiling);
    for (;;) {
        const int accepted = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            if (errno == EINVAL) return;  // the listener was shut down
            if (errno != EINTR) print_error_line(options, "http accept error: " + os_error_text(errno));
            continue;
        }
        UniqueFd socket(accepted);
        // The value before the increment decides, so no more than 256 threads can ever be live.
        if (live_connections->fetch_add(1) < kMaxLiveConnections) {
            auto started = start_connection_thread(
                ConnectionTask{std::move(socket), live_connections, handler, shared_options, body_budget});
            if (!started) {
                live_connections->fetch_sub(1);
                print_error_line(options, "http accept error: failed to start connection thread: " + started.error());
            }
            continue;
        }
        live_connections->fetch_sub(1);
        (void)write_http_response(socket.get(), busy_response());
    }
}

Status serve_http(const std::string& bind_addr, PanelHandler handler, const HttpServerOptions& options) {
    auto listener = bind_http_listener(bind_addr);
    if (!listener) return fail(listener.error());
    run_http_accept_loop(listener->get(), std::move(handler), options);
    return fail("http listener on " + bind_addr + " was shut down");
}

HttpServerOptions panel_http_server_options() {
    HttpServerOptions options;
    if (const char* text = std::getenv("CASTELLAVOR_HTTP_REQUEST_DEADLINE_MS")) {
        uint64_t milliseconds = 0;
        if (parse_unsigned_decimal(text, milliseconds) && milliseconds > 0 && milliseconds <= 3600000)
            options.request_deadline = std::chrono::milliseconds(milliseconds);
    }
    return options;
}

}  // namespace castellavor
