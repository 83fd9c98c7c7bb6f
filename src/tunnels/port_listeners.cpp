#include "tunnels/port_listeners.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// The inodes of the listeners on the port in one table.
void add_listeners(std::string_view table, uint16_t port, std::vector<uint64_t>& inodes) {
    for (const TcpTableRow& row : tcp_table_rows(table))
        if (row.state == kListenState && row.local_port == port) inodes.push_back(row.inode);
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
        TcpTableRow row;
        if (!port || !parse_unsigned_decimal(words[9], row.inode)) continue;
        row.local_port = *port;
        row.state = std::string(words[3]);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<PortListeners> port_listeners(const std::string& proc_root, pid_t holder, uint16_t port) {
    const std::string process_dir = join_path(proc_root, std::to_string(holder));
    std::vector<uint64_t> listening;
    auto v4 = read_file(join_path(process_dir, "net/tcp"));
    if (!v4) return fail(v4.error());
    add_listeners(*v4, port, listening);
    // Missing where IPv6 is off.
    if (auto v6 = read_file(join_path(process_dir, "net/tcp6"))) add_listeners(*v6, port, listening);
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

}  // namespace castellavor
