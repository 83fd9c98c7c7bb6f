/*
 * Parses the kernel's TCP tables into rows and collects the socket inodes behind a process's
 * descriptors. tcp_tables_in reads the files and passes their text to tcp_table_rows, which
 * decodes both ends of each connection through read_endpoint. held_socket_inodes returns the same
 * kind of number as a row's inode, so the two can be matched to find which sockets a process
 * holds. Malformed lines and links are skipped, while an unreadable IPv4 table or descriptor
 * folder is an error.
 */
#include "util/kernel_sockets.hpp"

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace castellavor {
namespace {

std::optional<uint32_t> hex_word(std::string_view digits) {
    // Eight hex digits fill exactly 32 bits, so this limit keeps the value from overflowing.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    uint32_t value = 0;
    for (const char c : digits) {
        const int digit = hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

// The table writes each 32-bit word of the address as the number this machine reads from its
// bytes: copying the numbers back gives the bytes in their order.
std::optional<std::string> table_address(std::string_view hex) {
    // Eight digits are an IPv4 address, 32 an IPv6 one.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = hex_word(hex.substr(word * 8, 8));
        if (!value) return std::nullopt;
        // On a little-endian machine "0100007F" becomes the number 0x0100007F, whose bytes in
        // memory are 7F 00 00 01, so 127.0.0.1.
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    // A mapped address is ten zero bytes, two of 0xff, then the IPv4 address in bytes 12 to 15.
    const bool mapped = hex.size() == 32 && std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        bytes[10] == 0xff && bytes[11] == 0xff;
    if (hex.size() == 8) ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
    else if (mapped) ::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
    else ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    return std::string(text);
}

// "0100007F:1C20" -> 127.0.0.1 and 0x1C20.
bool read_endpoint(std::string_view word, std::string& address, uint16_t& port) {
    const std::size_t colon = word.rfind(':');
    if (colon == std::string_view::npos || word.size() - colon - 1 != 4) return false;
    const auto parsed_address = table_address(word.substr(0, colon));
    // The port needs no byte reordering: "1C20" is simply 7200.
    const auto parsed_port = hex_word(word.substr(colon + 1));
    // The outputs are written only after both halves have parsed.
    if (!parsed_address || !parsed_port) return false;
    address = *parsed_address;
    port = static_cast<uint16_t>(*parsed_port);
    return true;
}

}  // namespace

// "sl local rem st queues tr retrnsmt uid timeout inode ...", a heading first.
std::vector<TcpTableRow> tcp_table_rows(std::string_view table) {
    std::vector<TcpTableRow> rows;
    const auto lines = split_lines(table);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto words = split_white_space(lines[i]);
        // The inode is words[9], so a usable line has at least ten words.
        if (words.size() < 10) continue;
        TcpTableRow row;
        if (!read_endpoint(words[1], row.ends.local_address, row.ends.local_port) ||
            !read_endpoint(words[2], row.ends.remote_address, row.ends.remote_port) ||
            !parse_unsigned_decimal(words[7], row.uid) || !parse_unsigned_decimal(words[9], row.inode))
            continue;
        row.state = std::string(words[3]);
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::vector<TcpTableRow>> tcp_tables_in(const std::string& net_dir) {
    auto v4 = read_file(join_path(net_dir, "tcp"));
    if (!v4) return fail(v4.error());
    std::vector<TcpTableRow> rows = tcp_table_rows(*v4);
    if (auto v6 = read_file(join_path(net_dir, "tcp6"))) std::ranges::move(tcp_table_rows(*v6), std::back_inserter(rows));
    return rows;
}

Result<std::vector<uint64_t>> held_socket_inodes(const std::string& fd_dir) {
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
        // The "." and ".." entries are directories, not links, so readlink fails on them and they
        // drop out here, as does a descriptor closed since it was listed.
        if (n <= 0) continue;
        const std::string_view text(target, static_cast<std::size_t>(n));
        constexpr std::string_view kPrefix = "socket:[";
        // A socket's link reads like "socket:[12345]"; descriptors for pipes and ordinary files do
        // not match.
        if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
        uint64_t inode = 0;
        if (parse_unsigned_decimal(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1), inode))
            inodes.push_back(inode);
    }
    // readdir promises no order. An inode appears twice when two descriptors share one socket.
    std::ranges::sort(inodes);
    return inodes;
}

}  // namespace castellavor
