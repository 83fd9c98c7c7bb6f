#include "tunnels/port_listeners.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace castellavor {
namespace {

constexpr std::string_view kListenState = "0A";

// "0100007F:1C20" -> 0x1C20.
std::optional<uint16_t> table_port(std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || address.size() - colon - 1 != 4) return std::nullopt;
    uint32_t port = 0;
    for (char c : address.substr(colon + 1)) {
        const int digit = hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        port = port * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<uint16_t>(port);
}

// "0100007F" or 32 digits: the address's four-byte words, each written in the machine's order.
std::optional<std::string> table_address(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    unsigned char bytes[16] = {};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        uint32_t value = 0;
        for (char c : hex.substr(word * 8, 8)) {
            const int digit = hex_digit_value(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<uint32_t>(digit);
        }
        std::memcpy(bytes + word * 4, &value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    in6_addr v6{};
    std::memcpy(&v6, bytes, sizeof v6);
    if (hex.size() == 8) return ::inet_ntop(AF_INET, bytes, text, sizeof text);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
    return ::inet_ntop(AF_INET6, bytes, text, sizeof text);
}

// The socket tables the process's namespace shows: IPv4, then IPv6 (missing where IPv6 is off).
Result<std::vector<TcpTableRow>> namespace_tcp_rows(const std::string& process_dir) {
    auto v4 = read_file(join_path(process_dir, "net/tcp"));
    if (!v4) return fail(v4.error());
    std::vector<TcpTableRow> rows = tcp_table_rows(*v4);
    if (auto v6 = read_file(join_path(process_dir, "net/tcp6"))) {
        std::vector<TcpTableRow> more = tcp_table_rows(*v6);
        rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return rows;
}

// The socket inodes among the process's descriptors.
Result<std::vector<uint64_t>> held_sockets(const std::string& fd_dir) {
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, Closer> dir(::opendir(fd_dir.c_str()));
    if (!dir) return fail(fd_dir + ": " + os_error_text(errno));
    std::vector<uint64_t> inodes;
    while (const dirent* entry = ::readdir(dir.get())) {
        char target[64] = {};
        const std::string link = join_path(fd_dir, entry->d_name);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        constexpr std::string_view kPrefix = "socket:[";
        if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
        uint64_t inode = 0;
        if (parse_unsigned_decimal(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), inode))
            inodes.push_back(inode);
    }
    return inodes;
}

}  // namespace

// "sl local rem st queues tr retrnsmt uid timeout inode ...", a heading first.
std::vector<TcpTableRow> tcp_table_rows(std::string_view table) {
    std::vector<TcpTableRow> rows;
    const auto lines = split_lines(table);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto words = split_white_space(lines[i]);
        if (words.size() < 10) continue;
        const auto port = table_port(words[1]);
        const auto remote_port = table_port(words[2]);
        const auto local = table_address(words[1].substr(0, words[1].rfind(':')));
        const auto remote = table_address(words[2].substr(0, words[2].rfind(':')));
        TcpTableRow row;
        if (!port || !remote_port || !local || !remote || !parse_unsigned_decimal(words[9], row.inode)) continue;
        row.local_address = *local;
        row.local_port = *port;
        row.remote_address = *remote;
        row.remote_port = *remote_port;
        row.state = std::string(words[3]);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<PortListeners> port_listeners(const std::string& proc_root, pid_t holder, uint16_t port) {
    const std::string process_dir = join_path(proc_root, std::to_string(holder));
    auto rows = namespace_tcp_rows(process_dir);
    if (!rows) return fail(rows.error());
    std::vector<uint64_t> listening;
    for (const TcpTableRow& row : *rows)
        if (row.state == kListenState && row.local_port == port) listening.push_back(row.inode);
    auto held = held_sockets(join_path(process_dir, "fd"));
    if (!held) return fail(held.error());
    std::ranges::sort(*held);
    PortListeners found;
    for (uint64_t inode : listening) {
        if (std::ranges::binary_search(*held, inode)) found.held.push_back(inode);
        else ++found.others;
    }
    std::ranges::sort(found.held);
    return found;
}

Result<bool> holds_connection(const std::string& proc_root, pid_t holder, const std::string& own_address,
                              uint16_t own_port, const std::string& far_address, uint16_t far_port) {
    const std::string process_dir = join_path(proc_root, std::to_string(holder));
    auto rows = namespace_tcp_rows(process_dir);
    if (!rows) return fail(rows.error());
    auto held = held_sockets(join_path(process_dir, "fd"));
    if (!held) return fail(held.error());
    return std::ranges::any_of(*rows, [&](const TcpTableRow& row) {
        return row.local_port == own_port && row.remote_port == far_port && row.local_address == own_address &&
               row.remote_address == far_address && std::ranges::find(*held, row.inode) != held->end();
    });
}

}  // namespace castellavor
