#include "http/http_server.hpp"

#include "http/body_memory_budget.hpp"
#include "http/connection_slots.hpp"
#include "http/reverse_proxy_key.hpp"
#include "util/clock.hpp"
#include "util/heap_release.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "util/processors.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <expected>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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

// Why reading a request stopped short, where that is something the client can be told: it came
// too slowly, or a part of it passed its limit. None for the rest (a closed stream, a malformed
// request), which get no answer.
enum class RequestCut { None, TooSlow, LineTooLong, HeadersTooLarge, BodyTooLarge, NoBodyMemory };

struct ReadFailure {
    std::string message;
    RequestCut cut = RequestCut::None;
};

template <typename T>
using ReadResult = std::expected<T, ReadFailure>;

std::unexpected<ReadFailure> read_failure(std::string message, RequestCut cut = RequestCut::None) {
    return std::unexpected(ReadFailure{std::move(message), cut});
}

// How often a wait for bytes asks whether it should stop (`ConnectionReader::set_interrupt`).
constexpr auto kInterruptCheck = std::chrono::milliseconds(250);

// The connection's read side: an 8192-byte buffer over the socket. Every wait is bounded by the
// read time-out and, while a deadline is set, by the deadline. `moved` is told of every byte that
// came.
class ConnectionReader {
public:
    ConnectionReader(int fd, std::chrono::milliseconds read_timeout, std::function<void()> moved = {})
        : fd_(fd), read_timeout_(read_timeout), moved_(std::move(moved)) {}
    // Over bytes already at hand (a head peeked at its socket): their end is the stream's.
    explicit ConnectionReader(std::string_view bytes) : fd_(-1), read_timeout_(0), at_hand_(bytes) {}

    void set_deadline(std::optional<Clock::time_point> deadline, std::string cause) {
        deadline_ = deadline;
        deadline_cause_ = std::move(cause);
    }

    // Asked before each read and every 250 ms while a read waits: a failure it gives ends the read.
    void set_interrupt(std::function<std::optional<ReadFailure>()> interrupt) { interrupt_ = std::move(interrupt); }

    std::size_t buffered() const { return end_ - begin_; }
    std::string_view peek() const { return {buffer_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t count) { begin_ += count; }

    // Refills the empty buffer; 0 at the end of the stream; the error is the cause alone.
    ReadResult<std::size_t> fill() {
        begin_ = end_ = 0;
        auto received = receive(buffer_.data(), buffer_.size());
        if (received) end_ = *received;
        return received;
    }

    // Reads straight into `out`, bypassing the buffer (used once the buffer is drained).
    ReadResult<std::size_t> receive(char* out, std::size_t capacity) {
        if (fd_ < 0) {
            const std::size_t count = std::min(capacity, at_hand_.size());
            std::copy_n(at_hand_.data(), count, out);
            at_hand_.remove_prefix(count);
            return count;
        }
        const auto quiet_until = Clock::now() + read_timeout_;
        for (;;) {
            if (interrupt_)
                if (auto stop = interrupt_()) return std::unexpected(std::move(*stop));
            auto until = quiet_until;
            const bool deadline_decides = deadline_ && *deadline_ < until;
            if (deadline_decides) until = *deadline_;
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (wait.count() <= 0) {
                if (deadline_decides) return read_failure(deadline_cause_, RequestCut::TooSlow);
                // What the socket's own receive time-out reports.
                return read_failure(os_error_text(EAGAIN), RequestCut::TooSlow);
            }
            if (interrupt_) wait = std::min<std::chrono::milliseconds>(wait, kInterruptCheck);
            pollfd entry{fd_, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return read_failure(os_error_text(errno));
            if (ready == 0) continue;
            const ssize_t n = ::recv(fd_, out, capacity, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return read_failure(os_error_text(errno));
            if (n > 0 && moved_) moved_();
            return static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    std::chrono::milliseconds read_timeout_;
    std::function<void()> moved_;
    std::function<std::optional<ReadFailure>()> interrupt_;
    std::optional<Clock::time_point> deadline_;
    std::string deadline_cause_;
    std::string_view at_hand_;
    std::array<char, kConnectionBufferBytes> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct LimitedLine {
    std::string text;         // decoded as UTF-8, line end included
    std::size_t raw_length;   // bytes read, line end included
};

// One line up to and including its LF, never more than limit + 1 bytes read; a longer one is cut
// as `too_long`.
ReadResult<LimitedLine> read_limited_line(ConnectionReader& reader, std::size_t limit, std::string_view what,
                                          RequestCut too_long) {
    std::string bytes;
    bytes.reserve(1024);
    while (bytes.size() <= limit) {
        if (reader.buffered() == 0) {
            auto filled = reader.fill();
            if (!filled)
                return read_failure("failed to read " + std::string(what) + ": " + filled.error().message, filled.error().cut);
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
    if (bytes.size() > limit)
        return read_failure(std::string(what) + " exceeded the " + std::to_string(limit) + "-byte limit", too_long);
    const std::size_t raw_length = bytes.size();
    return LimitedLine{sanitize_utf8(bytes), raw_length};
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

ReadResult<void> read_headers(ConnectionReader& reader, TextMap& headers) {
    std::size_t total = 0;
    for (;;) {
        auto line = read_limited_line(reader, kMaxHeaderLineBytes, "request header", RequestCut::HeadersTooLarge);
        if (!line) return std::unexpected(line.error());
        total = total > kMaxHeaderBytes ? total : total + line->raw_length;  // stops growing once over
        if (total > kMaxHeaderBytes)
            return read_failure("request headers exceeded the 64 KiB limit", RequestCut::HeadersTooLarge);
        if (line->raw_length == 0) return {};
        std::string_view text = line->text;
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
        if (text.empty()) return {};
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
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

bool holds_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// When the whole answer must have been sent, and what is said when it was not. `moved` is told
// each time the client took bytes.
struct AnswerDeadline {
    Clock::time_point at;
    std::string cause;
    std::function<void()> moved = {};
};

// Waits until the socket takes more bytes; false at the deadline.
Result<bool> wait_writable_until(int fd, const AnswerDeadline& deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(os_error_text(errno));
        if (ready > 0) return true;
    }
}

// With a deadline every send waits only as long as the whole answer has left, so a client that
// reads a few bytes now and then cannot stretch it.
Status send_all(int fd, std::string_view bytes, const AnswerDeadline* deadline) {
    while (!bytes.empty()) {
        if (deadline) {
            auto writable = wait_writable_until(fd, *deadline);
            if (!writable) return fail(writable.error());
            if (!*writable) return fail(deadline->cause);
        }
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (n < 0 && (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
        if (deadline && deadline->moved) deadline->moved();
    }
    return ok();
}

// The time a transfer of `bytes` needs at the slowest link the server waits for, in whole seconds
// (the fixed time before it covers the rest).
std::chrono::milliseconds time_at_slowest_link(const HttpServerOptions& options, uint64_t bytes) {
    return std::chrono::seconds(bytes / std::max<uint64_t>(options.slowest_link_rate, 1));
}

// The time a whole answer may take: the write time-out, plus what the body needs at the slowest
// link.
AnswerDeadline answer_deadline(const HttpServerOptions& options, std::size_t body_bytes) {
    const auto allowed = options.write_timeout + time_at_slowest_link(options, body_bytes);
    return {Clock::now() + allowed, "the answer took longer than " + duration_text(allowed)};
}

Status write_response_bytes(int fd, const HttpResponse& response, const AnswerDeadline* deadline);

Status set_socket_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) return fail(os_error_text(errno));
    return ok();
}

// The kernel hands a connection over once its first bytes came, or after this long without any.
// A proxy connects and sends its request at its next turn: accepted at once, its connections would
// meet the listener silent, as a crowd from loopback that nobody can tell apart, and a flood of
// them would push the operator's out of the few places beyond the slots before his head came.
// Handed over with their heads, each is counted as the client it names from the start.
constexpr int kDeferAcceptSeconds = 1;

// The listener for one resolved address, or the cause of its failure.
Result<UniqueFd> listen_on(const addrinfo& address) {
    UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (!fd.valid()) return fail(os_error_text(errno));
    const int yes = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) return fail(os_error_text(errno));
    if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds) != 0)
        return fail(os_error_text(errno));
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

// Said in both languages: the request's language is not known when its head is what was cut.
HttpResponse refusal_in_both_languages(uint16_t status, std::string_view english, std::string_view persian) {
    return plain_text_response(status, std::string(english) + "\n" + std::string(persian) + "\n");
}

static_assert(kMaxBodyBytes == 8 * 1024 * 1024 && kMaxRequestLineBytes == 8192 && kMaxHeaderBytes == 64 * 1024,
              "the refusals below name these limits");

// What a client is told when its request was cut for coming too slowly, being too large or
// finding no memory for its body; nothing for a request cut for any other reason (a closed
// stream, a malformed request).
std::optional<HttpResponse> refusal_for(RequestCut cut) {
    switch (cut) {
        case RequestCut::None: return std::nullopt;
        case RequestCut::NoBodyMemory:
            return refusal_in_both_languages(
                503, "The server holds as many uploads as it can just now; nothing was done. Send it again in a moment.",
                "سرور هم\u200cاکنون بیش از این بارگذاری نمی\u200cپذیرد؛ کاری انجام نشد. کمی بعد دوباره بفرستید.");
        case RequestCut::TooSlow:
            return refusal_in_both_languages(
                408,
                "The request arrived too slowly and was cut off before its end; nothing was done. Send it again over "
                "a faster connection.",
                "درخواست خیلی کند رسید و پیش از پایانش قطع شد؛ کاری انجام نشد. آن را با اتصال سریع\u200cتری دوباره "
                "بفرستید.");
        case RequestCut::LineTooLong:
            return refusal_in_both_languages(
                414, "The request's address is longer than the server accepts (8192 bytes); nothing was done.",
                "نشانی درخواست بلندتر از اندازه\u200cای است که سرور می\u200cپذیرد (۸۱۹۲ بایت)؛ کاری انجام نشد.");
        case RequestCut::HeadersTooLarge:
            return refusal_in_both_languages(
                431,
                "The request's headers are larger than the server accepts (64 KiB; often too many or too large "
                "cookies); nothing was done.",
                "سرآیندهای درخواست بزرگ\u200cتر از اندازه\u200cای است که سرور می\u200cپذیرد (۶۴ کیلوبایت؛ اغلب "
                "کوکی\u200cهای زیاد یا بزرگ)؛ کاری انجام نشد.");
        case RequestCut::BodyTooLarge:
            return refusal_in_both_languages(
                413, "The request is larger than the server accepts (8 MiB); nothing was done.",
                "درخواست بزرگ\u200cتر از اندازه\u200cای است که سرور می\u200cپذیرد (۸ مگابایت)؛ کاری انجام نشد.");
    }
    return std::nullopt;
}

void print_error_line(const HttpServerOptions& options, const std::string& line) {
    if (options.report_error) options.report_error(line);
    else std::cerr << (line + "\n") << std::flush;
}

// How a body must keep coming: whole by its deadline (the request's, plus what its size needs at
// the slowest link), and, once its grace is over, at no less than a quarter of the pace that
// deadline sets, so a body far slower than its size needs is cut long before the deadline.
struct BodyPace {
    Clock::time_point started;
    Clock::time_point deadline;
    std::string deadline_cause;
    std::chrono::milliseconds grace{0};
    uint64_t length = 0;
};

// The moment a body holding `received` bytes falls behind a quarter of its pace, or its deadline
// when that comes first.
void set_body_deadline(ConnectionReader& reader, const BodyPace& pace, uint64_t received) {
    using Seconds = std::chrono::duration<double>;
    const double allowed = Seconds(pace.deadline - pace.started).count();
    const double behind = Seconds(pace.grace).count() + 4 * allowed * static_cast<double>(received) /
                                                            static_cast<double>(std::max<uint64_t>(pace.length, 1));
    if (behind >= allowed) {
        reader.set_deadline(pace.deadline, pace.deadline_cause);
        return;
    }
    reader.set_deadline(pace.started + std::chrono::duration_cast<Clock::duration>(Seconds(behind)),
                        "it came far slower than its size needs (" + std::to_string(received) + " of " +
                            std::to_string(pace.length) + " bytes)");
}

std::string no_body_memory_text(BodyMemoryBudget::Take refusal, uint64_t ceiling) {
    const std::string bodies = "the bodies in memory would pass their ceiling of " + byte_count_text(ceiling);
    switch (refusal) {
        case BodyMemoryBudget::Take::OverShare: return "request body refused: " + bodies + ", and this client holds more than its share";
        case BodyMemoryBudget::Take::Cut: return "request body refused: its memory was given to a client holding less than its share";
        default: return "request body refused: " + bodies;
    }
}

// The buffer a body needs for `more` bytes: doubling, never past the announced length; its
// present capacity when they fit.
std::size_t room_for(const std::string& body, std::size_t more, uint64_t length) {
    if (body.size() + more <= body.capacity()) return body.capacity();
    const uint64_t doubled = std::max<uint64_t>({body.size() + more, 2 * uint64_t{body.capacity()}, 65536});
    return static_cast<std::size_t>(std::min<uint64_t>(length, doubled));
}

// Moves the body into a buffer of exactly `capacity` bytes (reserve on a grown string may round
// up to twice its capacity, past what was taken from the budget).
void grow_to(std::string& body, std::size_t capacity) {
    std::string bigger;
    bigger.reserve(capacity);
    bigger.append(body);
    body = std::move(bigger);
}

// The body's bytes as they arrive, each taken from the body memory budget first when the caller
// holds a share of it.
ReadResult<std::string> read_body(ConnectionReader& reader, const BodyPace& pace, BodyMemoryBudget::Hold* hold,
                                  uint64_t ceiling) {
    std::string body;
    // The budget counts the buffer the body holds, taken as it grows for the bytes that came.
    const auto keep = [&](std::string_view bytes) -> ReadResult<void> {
        const std::size_t room = room_for(body, bytes.size(), pace.length);
        if (room > body.capacity()) {
            if (hold) {
                const auto taken = hold->take(room - body.capacity());
                if (taken != BodyMemoryBudget::Take::Granted)
                    return read_failure(no_body_memory_text(taken, ceiling), RequestCut::NoBodyMemory);
            }
            grow_to(body, room);
        }
        body.append(bytes);
        set_body_deadline(reader, pace, body.size());
        return {};
    };
    // A body whose memory went to another stops waiting for its bytes within a moment.
    if (hold)
        reader.set_interrupt([hold, ceiling]() -> std::optional<ReadFailure> {
            if (!hold->cut()) return std::nullopt;
            return ReadFailure{no_body_memory_text(BodyMemoryBudget::Take::Cut, ceiling), RequestCut::NoBodyMemory};
        });
    set_body_deadline(reader, pace, 0);
    const std::size_t from_buffer = static_cast<std::size_t>(std::min<uint64_t>(pace.length, reader.buffered()));
    if (from_buffer > 0) {
        if (auto kept = keep(reader.peek().substr(0, from_buffer)); !kept) return std::unexpected(kept.error());
        reader.consume(from_buffer);
    }
    std::array<char, 65536> chunk;
    while (body.size() < pace.length) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(pace.length - body.size(), chunk.size()));
        auto received = reader.receive(chunk.data(), want);
        if (!received && received.error().cut == RequestCut::NoBodyMemory) return std::unexpected(received.error());
        if (!received) return read_failure("failed to read request body: " + received.error().message, received.error().cut);
        if (*received == 0) return read_failure("failed to read request body: failed to fill whole buffer");
        if (auto kept = keep({chunk.data(), *received}); !kept) return std::unexpected(kept.error());
    }
    return body;
}

// A request up to its body: the line, the headers (and what the target and cookies say), and how
// its body must come.
struct RequestHead {
    HttpRequest request;
    BodyPace body;
};

ReadResult<RequestHead> read_request_head(ConnectionReader& reader, const HttpServerOptions& options,
                                          Clock::time_point started) {
    RequestHead head;
    const Clock::time_point request_deadline = started + options.request_deadline;
    const std::string request_cause = "the request took longer than " + duration_text(options.request_deadline);
    if (started + options.head_deadline <= request_deadline)
        reader.set_deadline(started + options.head_deadline,
                            "the request line and headers took longer than " + duration_text(options.head_deadline));
    else
        reader.set_deadline(request_deadline, request_cause);

    auto request_line = read_limited_line(reader, kMaxRequestLineBytes, "request line", RequestCut::LineTooLong);
    if (!request_line) return std::unexpected(request_line.error());
    const auto words = split_white_space(request_line->text);
    if (words.empty()) return read_failure("received empty request line");
    HttpRequest& request = head.request;
    request.method = std::string(words[0]);
    request.target = words.size() > 1 ? std::string(words[1]) : "/";

    if (auto headers = read_headers(reader, request.headers); !headers) return std::unexpected(headers.error());

    uint64_t length = 0;
    if (const std::string* length_text = find_header(request.headers, "Content-Length")) {
        if (!parse_unsigned_decimal(*length_text, length)) return read_failure("invalid Content-Length header");
        if (length > kMaxBodyBytes) return read_failure("request body exceeded the 8 MiB limit", RequestCut::BodyTooLarge);
    }
    // A body has as long again as it needs at the slowest link, as an answer has: a large upload
    // over a poor link still arrives. Its pace is judged after the first 10 s, or after the whole
    // request's deadline when that is shorter.
    const auto allowed = options.request_deadline + time_at_slowest_link(options, length);
    head.body = BodyPace{Clock::now(), started + allowed, "the request took longer than " + duration_text(allowed),
                         std::min(options.body_pace_grace, options.request_deadline), length};

    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = parse_urlencoded_form(std::string_view(request.target).substr(question + 1));
    if (const std::string* cookie = find_header(request.headers, "Cookie")) request.cookies = parse_cookie_header(*cookie);
    return head;
}

// The body, then the form parsed from it.
ReadResult<HttpRequest> read_request_rest(ConnectionReader& reader, RequestHead head, BodyMemoryBudget::Hold* hold,
                                          uint64_t ceiling) {
    HttpRequest request = std::move(head.request);
    if (head.body.length > 0) {
        auto body = read_body(reader, head.body, hold, ceiling);
        if (!body) return std::unexpected(body.error());
        request.body = std::move(*body);
    }
    const std::string* content_type = find_header(request.headers, "Content-Type");
    if (content_type && to_lower_ascii(*content_type).starts_with("application/x-www-form-urlencoded"))
        request.form = parse_urlencoded_form(sanitize_utf8(request.body));
    return request;
}

constexpr std::string_view kEvictedText = "the connection was closed to give its slot to another client";

// The client's address: IPv4 for an IPv4-mapped IPv6 peer.
std::string peer_address_key(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) ::inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
        else ::inet_ntop(AF_INET6, &address, text, sizeof text);
    }
    return text;
}

uint16_t port_of(const sockaddr_storage& end) {
    if (end.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(end).sin_port);
    if (end.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(end).sin6_port);
    return 0;
}

// The connection's two ends in the same form; empty where the socket cannot tell.
void take_connection_ends(int fd, HttpRequest& head) {
    sockaddr_storage end{};
    socklen_t length = sizeof end;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&end), &length) == 0) {
        head.client_address = peer_address_key(end);
        head.client_port = port_of(end);
    }
    end = {};
    length = sizeof end;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&end), &length) == 0) {
        head.local_address = peer_address_key(end);
        head.local_port = port_of(end);
    }
}

struct ConnectionTask {
    UniqueFd socket;
    std::uint64_t slot = 0;
    Clock::time_point accepted;
    // Served before the strangers queued: a network that signed in before, or a loopback newcomer
    // admitted beyond the slots until its head says who it is (`provisional`), which a thread of
    // its own reads at once: the few such places go to newer ones otherwise.
    bool goes_first = false;
    bool provisional = false;
    std::shared_ptr<ConnectionSlots> slots;
    PanelHandler handler;
    std::shared_ptr<const HttpServerOptions> options;
    std::shared_ptr<BodyMemoryBudget> body_budget;
    // Whether the line about forwarded headers that were not believed was said yet.
    std::shared_ptr<std::atomic<bool>> told_unproven_forwarding;
};

// How long the rest of a request is read and dropped after it was answered unread.
constexpr auto kLingerAfterEarlyAnswer = std::chrono::seconds(2);

// An answer sent before the whole request was read. The client may still be sending: what comes
// is read and dropped for a moment after the answer, until the client closes, since closing with
// unread bytes resets the connection, and a reset can reach the client before it reads the answer.
void answer_before_reading_all(int fd, const HttpServerOptions& options, const HttpResponse& answer) {
    const AnswerDeadline deadline = answer_deadline(options, answer.body_bytes().size());
    if (!write_response_bytes(fd, answer, &deadline)) return;
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kLingerAfterEarlyAnswer;
    std::array<char, 16384> dropped;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(fd, dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
}

// A request cut while it was read: the client is told why where it can be, and the cause printed.
Status refuse_cut_request(int fd, const HttpServerOptions& options, const ReadFailure& failure) {
    if (const auto refusal = refusal_for(failure.cut)) answer_before_reading_all(fd, options, *refusal);
    return fail(failure.message);
}

// Who sent the head from its client address: whether it came through the operator's reverse proxy
// (the key, which no handler sees), and the client that counts for its slot and its body. `told`
// says whether the line about forwarded headers that were not believed was said yet.
ConnectionSlots::Holder identify_client(const HttpServerOptions& options, std::atomic<bool>& told, HttpRequest& head) {
    head.from_proxy = shows_reverse_proxy_key(head, options.proxy_key);
    drop_reverse_proxy_key(head);
    const bool forwarding = claims_forwarding(head);
    if (forwarding && options.forwarding_seen) options.forwarding_seen(head.from_proxy);
    if (!head.from_proxy && forwarding && !told.exchange(true))
        print_error_line(options, "forwarded headers (X-Real-IP, X-Forwarded-Proto) from a local client that did not "
                                  "show the reverse proxy's key are not believed: a reverse proxy needs the panel's "
                                  "suggested nginx block, which includes " +
                                      (options.proxy_key_path.empty() ? std::string("the key file")
                                                                      : options.proxy_key_path));
    ConnectionSlots::Holder holder;
    holder.network = client_network_key(forwarded_client_address(head));
    holder.known = options.known_network && options.known_network(holder.network);
    holder.session = options.shows_session && options.shows_session(head);
    return holder;
}

// The handler's answer. The request, its body with it, goes when this returns.
Result<HttpResponse> answer_request(const PanelHandler& handler, HttpRequest request) {
    try {
        return (*handler)(request);
    } catch (const std::exception& error) {
        // A throwing handler must not take the pool thread, and the whole service, down.
        return fail(std::string("request handler failed: ") + error.what());
    }
}

Status serve_one_request(const ConnectionTask& task) {
    const int fd = task.socket.get();
    const HttpServerOptions& options = *task.options;
    if (auto set = set_socket_timeout(fd, SO_RCVTIMEO, options.read_timeout); !set)
        return fail("failed to set connection read timeout: " + set.error());
    if (auto set = set_socket_timeout(fd, SO_SNDTIMEO, options.write_timeout); !set)
        return fail("failed to set connection write timeout: " + set.error());
    const auto moved = [slots = task.slots.get(), slot = task.slot] { slots->touch(slot); };
    ConnectionReader reader(fd, options.read_timeout, moved);
    auto head = read_request_head(reader, options, task.accepted);
    if (!head) return refuse_cut_request(fd, options, head.error());
    take_connection_ends(fd, head->request);
    const ConnectionSlots::Holder holder = identify_client(options, *task.told_unproven_forwarding, head->request);
    if (!task.slots->identify(task.slot, holder)) {
        if (task.slots->lost(task.slot)) return fail(std::string(kEvictedText));
        // Admitted beyond the slots until now, it finds none: refused as at accept.
        answer_before_reading_all(fd, options, busy_response());
        return ok();
    }
    // With a session its body's memory is kept whoever else comes.
    std::optional<BodyMemoryBudget::Hold> body_hold;
    if (head->body.length > 0) body_hold.emplace(task.body_budget->open(holder.network, head->body.length, holder.session));
    auto request = read_request_rest(reader, std::move(*head), body_hold ? &*body_hold : nullptr,
                                     task.body_budget->ceiling());
    if (!request) {
        body_hold.reset();  // nothing more is held for it while it is told
        return refuse_cut_request(fd, options, request.error());
    }
    if (body_hold) body_hold->complete();
    // A request cut short by losing its slot must not reach the handler.
    if (!task.slots->enter(task.slot, ConnectionSlots::Phase::Answering)) return fail(std::string(kEvictedText));
    // Once the handler has the answer the body is given back: a client that never reads its
    // answer holds its slot until the answer's deadline, but not the memory others' bodies need.
    auto answered = answer_request(task.handler, std::move(*request));
    request = HttpRequest{};
    body_hold.reset();
    if (!answered) return fail(answered.error());
    const HttpResponse& response = *answered;
    AnswerDeadline deadline = answer_deadline(options, response.body_bytes().size());
    deadline.moved = moved;
    auto written = write_response_bytes(fd, response, &deadline);
    // A write cut short by losing the slot says so, not what the cut socket reported.
    if (!written && task.slots->lost(task.slot)) return fail(std::string(kEvictedText));
    return written;
}

// How much of a request waiting in its socket is looked at to find its whole head.
constexpr std::size_t kPeekedHeadBytes = 16384;

// The head of a request already waiting whole in the socket (a proxy sends it with the
// connection), read without taking it; nothing when it is not all there yet or does not parse.
std::optional<HttpRequest> peeked_request_head(int fd, const HttpServerOptions& options) {
    std::string bytes(kPeekedHeadBytes, '\0');
    const ssize_t count = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (count <= 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(count));
    std::size_t end = bytes.find("\r\n\r\n");
    if (end != std::string::npos) end += 4;
    else if ((end = bytes.find("\n\n")) != std::string::npos) end += 2;
    else return std::nullopt;
    bytes.resize(end);
    ConnectionReader reader{std::string_view(bytes)};
    auto head = read_request_head(reader, options, Clock::now());
    if (!head) return std::nullopt;
    return std::move(head->request);
}

// One request, one response, then the socket is closed and its slot freed.
void handle_http_connection(ConnectionTask task) {
    Status served = task.slots->enter(task.slot, ConnectionSlots::Phase::Reading) ? serve_one_request(task)
                                                                                  : fail(std::string(kEvictedText));
    task.slots->release(task.slot);
    task.socket.reset();
    if (!served) print_error_line(*task.options, "http connection error: " + served.error());
}

// Pool threads get 2 MiB stacks instead of the 8 MiB default: a handler needs far less.
constexpr std::size_t kConnectionStackBytes = 2 * 1024 * 1024;
// A queued connection waiting this long means the threads are held by slow clients: one more
// thread is started, up to one per slot.
constexpr auto kPoolStallWait = std::chrono::milliseconds(50);
// Threads beyond the steady number end after this long without work.
constexpr auto kExtraThreadIdle = std::chrono::seconds(10);

// Reused threads that serve the connections whose first bytes came, oldest first. A steady
// number suits the processors; more are started only while slow clients hold them all.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    ConnectionPool(std::size_t steady, std::size_t most) : steady_(steady), most_(most) {}

    void post(ConnectionTask task, const HttpServerOptions& options) {
        std::unique_lock hold(mutex_);
        const bool provisional = task.provisional;
        if (task.goes_first) queue_.push_front({Clock::now(), std::move(task)});
        else queue_.push_back({Clock::now(), std::move(task)});
        if (queue_.size() > idle_ && (threads_ < steady_ || (provisional && threads_ < most_)))
            start_thread(hold, options);
        ready_.notify_one();
    }

    // Called now and then by the accept loop while connections are queued: one more thread for
    // each connection that has waited too long.
    void grow_if_stalled(Clock::time_point now, const HttpServerOptions& options) {
        std::unique_lock hold(mutex_);
        if (idle_ > 0) return;
        std::size_t stalled = 0;
        for (const auto& [queued, task] : queue_)
            if (now - queued >= kPoolStallWait) ++stalled;
        for (const std::size_t wanted = std::min(most_, threads_ + stalled); threads_ < wanted;) {
            const std::size_t before = threads_;
            start_thread(hold, options);
            if (threads_ == before) break;
        }
    }

    bool has_queued() {
        std::lock_guard hold(mutex_);
        return !queue_.empty();
    }

private:
    void start_thread(std::unique_lock<std::mutex>&, const HttpServerOptions& options) {
        pthread_attr_t attributes;
        if (const int error = ::pthread_attr_init(&attributes); error != 0) return;
        ::pthread_attr_setstacksize(&attributes, kConnectionStackBytes);
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        auto self = std::make_unique<std::shared_ptr<ConnectionPool>>(shared_from_this());
        pthread_t thread;
        const int error = ::pthread_create(&thread, &attributes, thread_main, self.get());
        ::pthread_attr_destroy(&attributes);
        if (error != 0) {
            // The threads already running still drain the queue.
            print_error_line(options, "http accept error: failed to start connection thread: " + os_error_text(error));
            return;
        }
        self.release();  // the thread owns it now
        ++threads_;
    }

    static void* thread_main(void* argument) {
        std::unique_ptr<std::shared_ptr<ConnectionPool>> self(static_cast<std::shared_ptr<ConnectionPool>*>(argument));
        (*self)->work();
        return nullptr;
    }

    void work() {
        std::unique_lock hold(mutex_);
        for (;;) {
            ++idle_;
            const bool has_work = ready_.wait_for(hold, kExtraThreadIdle, [this] { return !queue_.empty(); });
            --idle_;
            if (!has_work) {
                if (threads_ > steady_) break;
                continue;
            }
            ConnectionTask task = std::move(queue_.front().second);
            queue_.pop_front();
            hold.unlock();
            handle_http_connection(std::move(task));
            hold.lock();
        }
        --threads_;
    }

    const std::size_t steady_;
    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<Clock::time_point, ConnectionTask>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// Two per processor this process may run on (its affinity, not the machine's count): more only
// share the same processors and stretch every answer's time. At least 8, since handlers also
// wait on sqlite3 and other programs.
std::size_t steady_pool_threads() {
    return std::clamp<std::size_t>(2 * usable_processors(), 8, kMaxLiveConnections);
}

// The accept loop's state: the connections that wait for their first byte, without a thread.
class AcceptLoop {
public:
    AcceptLoop(int listener_fd, PanelHandler handler, const HttpServerOptions& options)
        : listener_fd_(listener_fd),
          handler_(std::move(handler)),
          options_(std::make_shared<const HttpServerOptions>(options)),
          slots_(std::make_shared<ConnectionSlots>(kMaxLiveConnections, kProvisionalConnections)),
          body_budget_(std::make_shared<BodyMemoryBudget>(options.body_memory_ceiling)),
          pool_(std::make_shared<ConnectionPool>(steady_pool_threads(), kMaxLiveConnections + kProvisionalConnections)),
          first_byte_wait_(std::min(options.first_byte_timeout, options.read_timeout)),
          silent_text_("failed to read request line: " +
                       (first_byte_wait_ == options.read_timeout
                            ? os_error_text(EAGAIN)  // what the read time-out reports
                            : "nothing arrived within " + duration_text(first_byte_wait_))) {}

    ~AcceptLoop() {
        for (auto& [id, waiting] : waiting_) slots_->release(id);
    }

    void run() {
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!epoll_.valid() || !watch(listener_fd_, kListenerKey)) {
            print_error_line(*options_, "http accept error: cannot watch the listener: " + os_error_text(errno));
            return;
        }
        const int flags = ::fcntl(listener_fd_, F_GETFL);
        ::fcntl(listener_fd_, F_SETFL, flags | O_NONBLOCK);
        std::array<epoll_event, 64> events;
        for (;;) {
            const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), wait_ms());
            if (count < 0 && errno != EINTR) print_error_line(*options_, "http accept error: " + os_error_text(errno));
            // The connections already in first: one waiting beyond the slots whose head came is
            // decided before newcomers could take its place.
            bool newcomers = false;
            for (int i = 0; i < count; ++i) {
                if (events[i].data.u64 != kListenerKey) dispatch(events[i].data.u64);
                else newcomers = true;
            }
            if (newcomers && !accept_pending()) return;
            const auto now = Clock::now();
            drop_silent(now);
            pool_->grow_if_stalled(now, *options_);
        }
    }

private:
    static constexpr std::uint64_t kListenerKey = 0;
    static constexpr std::size_t kAcceptBatch = 64;

    struct Waiting {
        UniqueFd socket;
        std::string peer;
        Clock::time_point accepted;
        bool known;
        bool provisional;
    };

    bool watch(int fd, std::uint64_t key) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = key;
        return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
    }

    int wait_ms() {
        while (!deadlines_.empty() && !waiting_.contains(deadlines_.front().second)) deadlines_.pop_front();
        int wait = -1;
        if (!deadlines_.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().first - Clock::now());
            wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        if (pool_->has_queued()) wait = wait < 0 ? static_cast<int>(kPoolStallWait.count())
                                                 : std::min(wait, static_cast<int>(kPoolStallWait.count()));
        return wait;
    }

    // Accepts the connections waiting in the backlog, a batch at a time so that the connections
    // already in are dispatched between batches however fast others come; false once the
    // listener was shut down.
    bool accept_pending() {
        for (std::size_t accepted_now = 0; accepted_now < kAcceptBatch; ++accepted_now) {
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int accepted = ::accept4(listener_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (accepted < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
                if (errno == EINVAL) return false;  // the listener was shut down
                if (errno == EINTR || errno == ECONNABORTED) continue;
                print_error_line(*options_, "http accept error: " + os_error_text(errno));
                return true;
            }
            admit(UniqueFd(accepted), peer_address_key(peer));
        }
        return true;
    }

    // Who sent the head already waiting whole in the socket; nothing while it is not all there.
    std::optional<ConnectionSlots::Holder> named_by_head(int fd, const std::string& peer) {
        auto head = peeked_request_head(fd, *options_);
        if (!head) return std::nullopt;
        head->client_address = peer;
        return identify_client(*options_, *told_unproven_forwarding_, *head);
    }

    // Counted under its peer's network until its head is read. Loopback is one client of its own
    // (every local account's) and the way in of many others (the reverse proxy's): one whose
    // request is already there whole counts as the client it names from the start; when the
    // slots are full, one without waits beyond them.
    void admit(UniqueFd socket, const std::string& peer) {
        ConnectionSlots::Holder holder{client_network_key(peer)};
        holder.known = options_->known_network && options_->known_network(holder.network);
        bool crowd = holder.network == kLoopbackClientKey;
        if (crowd)
            if (auto named = named_by_head(socket.get(), peer)) {
                holder = std::move(*named);
                crowd = false;
            }
        const auto admission = slots_->admit(socket.get(), holder, crowd);
        if (!admission.admitted) {
            // A fresh socket's send buffer takes the short answer at once.
            (void)write_http_response(socket.get(), busy_response());
            return;
        }
        if (admission.evicted_waiting) close_waiting(*admission.evicted_waiting, std::string(kEvictedText), true);
        const auto now = Clock::now();
        if (!watch(socket.get(), admission.id)) {
            slots_->release(admission.id);
            print_error_line(*options_, "http connection error: cannot watch the connection: " + os_error_text(errno));
            return;
        }
        const int fd = socket.get();
        waiting_.emplace(admission.id, Waiting{std::move(socket), peer, now, holder.known, admission.provisional});
        deadlines_.emplace_back(now + first_byte_wait_, admission.id);
        // A head begun with the connection is read by a thread at once.
        char byte;
        if (admission.provisional && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) dispatch(admission.id);
    }

    // One waiting beyond the slots whose whole head came is decided at once, as at accept, so it
    // holds its place no longer than its head takes to come: it takes a slot as the client it
    // names, or is told the server is busy (false: it is gone).
    bool decide_by_head(std::uint64_t id, Waiting& waiting) {
        const auto named = named_by_head(waiting.socket.get(), waiting.peer);
        if (!named) return true;
        if (!slots_->identify(id, *named)) {
            slots_->release(id);
            (void)write_http_response(waiting.socket.get(), busy_response());
            return false;
        }
        waiting.known = named->known;
        waiting.provisional = false;
        return true;
    }

    // Its first bytes (or its end) came: a pool thread takes it from here.
    void dispatch(std::uint64_t id) {
        const auto found = waiting_.find(id);
        if (found == waiting_.end()) return;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.socket.get(), nullptr);
        Waiting& waiting = found->second;
        slots_->touch(id);
        if (waiting.provisional && !decide_by_head(id, waiting)) {
            waiting_.erase(found);
            return;
        }
        pool_->post(ConnectionTask{std::move(waiting.socket), id, waiting.accepted, waiting.known || waiting.provisional,
                                   waiting.provisional, slots_, handler_, options_, body_budget_,
                                   told_unproven_forwarding_},
                    *options_);
        waiting_.erase(found);
    }

    // Its slot is already free when it was evicted; released here otherwise. One that waited
    // beyond the slots and gives its place to a newer one is told the server is busy.
    void close_waiting(std::uint64_t id, const std::string& why, bool evicted = false) {
        const auto found = waiting_.find(id);
        if (found == waiting_.end()) return;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.socket.get(), nullptr);
        slots_->release(id);
        if (evicted && found->second.provisional) (void)write_http_response(found->second.socket.get(), busy_response());
        waiting_.erase(found);
        print_error_line(*options_, "http connection error: " + why);
    }

    void drop_silent(Clock::time_point now) {
        while (!deadlines_.empty() && deadlines_.front().first <= now) {
            const auto id = deadlines_.front().second;
            deadlines_.pop_front();
            close_waiting(id, silent_text_);
        }
    }

    const int listener_fd_;
    const PanelHandler handler_;
    const std::shared_ptr<const HttpServerOptions> options_;
    const std::shared_ptr<ConnectionSlots> slots_;
    const std::shared_ptr<BodyMemoryBudget> body_budget_;
    const std::shared_ptr<ConnectionPool> pool_;
    const std::shared_ptr<std::atomic<bool>> told_unproven_forwarding_ = std::make_shared<std::atomic<bool>>(false);
    const std::chrono::milliseconds first_byte_wait_;
    const std::string silent_text_;
    UniqueFd epoll_;
    std::unordered_map<std::uint64_t, Waiting> waiting_;
    // In the order they fall due: every connection waits the same time for its first byte.
    std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
};

}  // namespace

Result<HttpRequest> read_http_request(int socket_fd, const HttpServerOptions& options) {
    ConnectionReader reader(socket_fd, options.read_timeout);
    auto head = read_request_head(reader, options, Clock::now());
    if (!head) return fail(head.error().message);
    auto request = read_request_rest(reader, std::move(*head), nullptr, options.body_memory_ceiling);
    if (!request) return fail(request.error().message);
    return std::move(*request);
}

Status write_http_response(int socket_fd, const HttpResponse& response) {
    return write_response_bytes(socket_fd, response, nullptr);
}

namespace {

Status write_response_bytes(int socket_fd, const HttpResponse& response, const AnswerDeadline* deadline) {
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
    if (auto sent = send_all(socket_fd, head, deadline); !sent)
        return fail("failed to write response headers: " + sent.error());
    if (auto sent = send_all(socket_fd, body, deadline); !sent)
        return fail("failed to write response body: " + sent.error());
    return ok();
}

}  // namespace

Result<UniqueFd> bind_http_listener(const std::string& bind_addr) {
    auto listener = bind_first_address(bind_addr);
    if (!listener) return fail("failed to bind " + bind_addr + ": " + listener.error());
    return listener;
}

void run_http_accept_loop(int listener_fd, PanelHandler handler, const HttpServerOptions& options) {
    AcceptLoop(listener_fd, std::move(handler), options).run();
}

Status serve_http(const std::string& bind_addr, PanelHandler handler, const HttpServerOptions& options,
                  const std::function<Status()>& when_listening) {
    auto listener = bind_http_listener(bind_addr);
    if (!listener) return fail(listener.error());
    if (when_listening) {
        if (auto started = when_listening(); !started) return started;
    }
    run_http_accept_loop(listener->get(), std::move(handler), options);
    return fail("http listener on " + bind_addr + " was shut down");
}

HttpServerOptions panel_http_server_options() {
    HttpServerOptions options;
    if (auto deadline = milliseconds_from_environment("CASTELLAVOR_HTTP_REQUEST_DEADLINE_MS"))
        options.request_deadline = *deadline;
    return options;
}

}  // namespace castellavor
