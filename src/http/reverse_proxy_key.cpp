/*
 * Keeps the key file that the reverse proxy includes, and settles which client address a request
 * counts under. ensure_reverse_proxy_key reads the file back through strict checks and writes a
 * fresh key when any of them fails. The key it returns is what shows_reverse_proxy_key compares
 * with a request's header. The address functions at the end look at no key: they go by the
 * request's from_proxy flag, which nothing here sets, so it must be settled before they are
 * called.
 */
#include "http/reverse_proxy_key.hpp"

#include "util/digest.hpp"
#include "util/files.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

namespace castellavor {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::string_view kKeyLineStart = "proxy_set_header X-Castellavor-Proxy-Key \"";
constexpr std::string_view kKeyFileComment =
    "# Made by castellavor_node: the key its reverse proxy proves itself with. Readable by root alone;\n"
    "# the node writes a new one when this file is changed or opened to others.\n";

// Must stay the exact counterpart of key_in, which compares the whole text: with any change to the
// comment or the directive, files already written no longer parse and their keys are replaced.
std::string key_file_text(std::string_view key) {
    return std::string(kKeyFileComment) + std::string(kKeyLineStart) + std::string(key) + "\";\n";
}

// The key of a file in the form key_file_text writes; empty for anything else.
std::string key_in(std::string_view text) {
    if (!text.starts_with(kKeyFileComment)) return "";
    text.remove_prefix(kKeyFileComment.size());
    if (!text.starts_with(kKeyLineStart) || !text.ends_with("\";\n")) return "";
    // The 3 is the length of the closing quote, semicolon and newline. If the opening quote
    // doubles as the closing one, the count wraps round, substr clamps it, and the leftover
    // semicolon and newline fail the checks below.
    const std::string_view key = text.substr(kKeyLineStart.size(), text.size() - kKeyLineStart.size() - 3);
    const bool lower_hex = std::ranges::all_of(key, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'); });
    // 32 key bytes make 64 hex digits; a shorter, longer or upper-case key is refused.
    return key.size() == 2 * kKeyBytes && lower_hex ? std::string(key) : "";
}

// The key of the file at `path` when only this process's user can read it; else why not.
Result<std::string> read_own_key(const std::string& path) {
    // O_NOFOLLOW makes a symbolic link at this path fail to open, and O_NONBLOCK keeps a FIFO from
    // blocking the open until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno == ENOENT ? "it was missing" : "it could not be opened: " + os_error_text(errno));
    struct stat status {};
    std::array<char, 1024> bytes{};
    ssize_t length = -1;
    std::string problem;
    // The checks use the open descriptor, so they judge the very file that is read even if the
    // path is replaced meanwhile. The order matters: the read comes last and runs only when type,
    // owner and mode have passed; mode 0640, for example, leaves 040 under the mask and is
    // refused.
    if (::fstat(fd, &status) != 0) problem = "it could not be read: " + os_error_text(errno);
    else if (!S_ISREG(status.st_mode)) problem = "it was not a regular file";
    else if (status.st_uid != ::geteuid()) problem = "another account owned it (uid " + std::to_string(status.st_uid) + ")";
    else if ((status.st_mode & 077) != 0) problem = "other accounts could read or change it";
    else if ((length = ::read(fd, bytes.data(), bytes.size())) < 0) problem = "it could not be read: " + os_error_text(errno);
    ::close(fd);
    // No problem means the read succeeded, so length is not negative below. A file longer than the
    // buffer is cut, and then cannot have the exact length key_in requires.
    if (!problem.empty()) return fail(problem);
    std::string key = key_in(std::string_view(bytes.data(), static_cast<std::size_t>(length)));
    if (key.empty()) return fail("it did not hold a key in the form the node writes");
    return key;
}

// The X-Real-IP a request names, when it holds one IP address.
std::optional<std::string> named_client_address(const HttpRequest& request) {
    const std::string* real = find_header(request.headers, "X-Real-IP");
    if (!real) return std::nullopt;
    std::string claimed(trim(*real));
    if (!ip_literal_family(claimed)) return std::nullopt;
    return claimed;
}

// A path as one nginx word: as it is when it holds nothing nginx reads otherwise, else quoted.
std::string nginx_word(std::string_view path) {
    const bool plain = !path.empty() && std::ranges::all_of(path, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._-+@,=:").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(path);
    std::string quoted = "\"";
    for (const char c : path) {
        // Inside the quotes a quote or backslash would end or alter the word, so each gets a
        // backslash before it; a space needs only the quotes.
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string proxy_key_include_line(std::string_view key_path) { return "include " + nginx_word(key_path) + ";"; }

std::string reverse_proxy_key_path(const std::string& data_dir) {
    std::error_code error;
    // Works on the text of the path, so the directory need not exist: "/srv/a/../b" becomes
    // "/srv/b". If the current directory cannot be found, data_dir is used as given.
    const std::filesystem::path absolute = std::filesystem::absolute(data_dir, error);
    return join_path(error ? data_dir : absolute.lexically_normal().string(), kProxyKeyFileName);
}

Result<ReverseProxyKey> ensure_reverse_proxy_key(const std::string& data_dir) {
    const std::string path = reverse_proxy_key_path(data_dir);
    (void)remove_atomic_write_leftovers(path);
    auto existing = read_own_key(path);
    // A good key is kept across starts, so a proxy that has already loaded it goes on matching.
    if (existing) return ReverseProxyKey{*existing, ""};
    auto key = random_hex_token(kKeyBytes);
    if (!key) return fail(key.error());
    if (auto written = write_file_atomically(path, key_file_text(*key), 0600); !written)
        return fail("cannot write the reverse proxy key " + path + ": " + written.error());
    // Compares with the exact wording read_own_key gives for ENOENT; change both together, or a
    // first start is reported as a replacement.
    return ReverseProxyKey{*key, existing.error() == "it was missing" ? "" : existing.error()};
}

bool shows_reverse_proxy_key(const HttpRequest& head, std::string_view key) {
    // The empty key is turned away first, since an empty header would otherwise equal it.
    if (key.empty() || no_host_address_kind(head.client_address) != NoHostAddress::loopback) return false;
    const std::string* shown = find_header(head.headers, kProxyKeyHeader);
    return shown && constant_time_equals(*shown, key);
}

void drop_reverse_proxy_key(HttpRequest& head) {
    // Erases every matching header, so a repeated one leaves no copy behind.
    std::erase_if(head.headers, [](const auto& header) { return to_lower_ascii(header.first) == to_lower_ascii(kProxyKeyHeader); });
}

bool claims_forwarding(const HttpRequest& head) {
    return no_host_address_kind(head.client_address) == NoHostAddress::loopback &&
           (find_header(head.headers, "X-Real-IP") || find_header(head.headers, "X-Forwarded-Proto"));
}

std::string forwarded_client_address(const HttpRequest& request) {
    if (!request.from_proxy) return request.client_address;
    return named_client_address(request).value_or(request.client_address);
}

std::string sign_in_client_key(const HttpRequest& request, RootServerWorkers& workers) {
    std::string client = client_network_key(forwarded_client_address(request));
    // A proven proxy's client was already taken from the header above; this branch is for loopback
    // peers without that proof.
    if (!request.from_proxy && client == kLoopbackClientKey) {
        const TcpEnds connection{request.local_address, request.local_port, request.client_address, request.client_port};
        const std::string named = client_network_key(named_client_address(request).value_or(""));
        // The worker lookup stands last, so it is made only when the header names a client other
        // than loopback.
        if (!named.empty() && named != kLoopbackClientKey && workers.hold_peer_of(connection)) client = named;
    }
    return client;
}

}  // namespace castellavor
