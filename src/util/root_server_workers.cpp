/*
 * Decides whether the other end of a loopback TCP connection belongs to a worker process of a
 * server started by root, judging from the proc file system. The path runs from the connection to
 * the peer's row in the TCP tables, from that row's socket inode to a process holding it, and from
 * that process to its parent. Whatever cannot be read or found along the way makes the answer
 * false. Workers that passed are remembered, most recent first, only to shorten the next search:
 * the proof itself is made anew for each connection.
 */
#include "util/root_server_workers.hpp"

#include "util/files.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace castellavor {
namespace {

// Enough for every worker of a server on a large machine.
constexpr std::size_t kProvenWorkersKept = 64;

struct ProcessFacts {
    pid_t parent = 0;
    bool root = false;  // real and effective uid 0
};

// From the process's status file: "PPid:\tN" and "Uid:\treal\teffective\tsaved\tfs".
std::optional<ProcessFacts> process_facts(const std::string& process_dir) {
    const auto status = read_file(join_path(process_dir, "status"));
    if (!status) return std::nullopt;
    std::optional<pid_t> parent;
    std::optional<bool> root;
    for (const std::string_view line : split_lines(*status)) {
        const auto words = split_white_space(line);
        if (words.size() >= 2 && words[0] == "PPid:") {
            uint32_t pid = 0;
            if (parse_unsigned_decimal(words[1], pid)) parent = static_cast<pid_t>(pid);
        } else if (words.size() >= 3 && words[0] == "Uid:") {
            root = words[1] == "0" && words[2] == "0";
        }
    }
    // Both lines are required, so a status text lacking one gives no facts instead of the struct's
    // defaults.
    if (!parent || !root) return std::nullopt;
    return ProcessFacts{*parent, *root};
}

// The program file a process runs, by identity: a program replaced on disk since still matches
// its own running copies.
std::optional<std::pair<dev_t, ino_t>> program_identity(const std::string& process_dir) {
    struct stat status {};
    // stat follows the "exe" link to the program file itself, so the device and inode are those of
    // the file being run.
    if (::stat(join_path(process_dir, "exe").c_str(), &status) != 0) return std::nullopt;
    return std::pair{status.st_dev, status.st_ino};
}

// The binary search needs the inode list in ascending order.
bool holds(const std::vector<uint64_t>& held, uint64_t inode) { return std::ranges::binary_search(held, inode); }

// The process folders under the root, by number.
std::vector<pid_t> all_processes(const std::string& proc_root) {
    std::vector<pid_t> pids;
    struct Closer {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, Closer> dir(::opendir(proc_root.c_str()));
    if (!dir) return pids;
    while (const dirent* entry = ::readdir(dir.get())) {
        uint32_t pid = 0;
        // Entries whose names are not numbers are passed over; 0 is left out because holder_of
        // returns it for "none found".
        if (parse_unsigned_decimal(entry->d_name, pid) && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    return pids;
}

// The peer's own socket: the row that sees the connection from the other side.
const TcpTableRow* peer_socket(const std::vector<TcpTableRow>& rows, const TcpEnds& connection) {
    // The peer's row has the ends swapped: for a connection from A to B, it is the established row
    // from B to A.
    const TcpEnds peer = connection.reversed();
    const auto found = std::ranges::find_if(
        rows, [&](const TcpTableRow& row) { return row.state == kTcpEstablished && row.ends == peer; });
    return found == rows.end() ? nullptr : &*found;
}

// Whether the worker and its root parent, running the same program, hold one listener root made.
bool is_root_servers_worker(const std::string& proc_root, pid_t worker, const std::vector<TcpTableRow>& rows) {
    const std::string worker_dir = join_path(proc_root, std::to_string(worker));
    const auto facts = process_facts(worker_dir);
    // A parent of 0 means that no parent process is visible here, as for the first process.
    if (!facts || facts->parent <= 0) return false;
    const std::string parent_dir = join_path(proc_root, std::to_string(facts->parent));
    const auto parent = process_facts(parent_dir);
    if (!parent || !parent->root) return false;
    const auto program = program_identity(worker_dir);
    // The first test matters: two identities that could not be read would compare equal.
    if (!program || program != program_identity(parent_dir)) return false;
    const auto worker_held = held_socket_inodes(join_path(worker_dir, "fd"));
    const auto parent_held = held_socket_inodes(join_path(parent_dir, "fd"));
    if (!worker_held || !parent_held) return false;
    // A listener opened by the parent and inherited over fork keeps its inode, so the same number
    // shows among both processes' descriptors. The row must also be a listening one owned by uid
    // 0; a shared socket of another kind proves nothing.
    return std::ranges::any_of(rows, [&](const TcpTableRow& row) {
        return row.state == kTcpListening && row.uid == 0 && holds(*worker_held, row.inode) &&
               holds(*parent_held, row.inode);
    });
}

}  // namespace

// Tries the remembered workers first, since a full search reads the descriptors of one process
// after another. The first holder found is returned, 0 when there is none.
pid_t RootServerWorkers::holder_of(uint64_t inode) {
    const auto holds_socket = [&](pid_t pid) {
        const auto held = held_socket_inodes(join_path(join_path(proc_root_, std::to_string(pid)), "fd"));
        return held && holds(*held, inode);
    };
    std::vector<pid_t> proven;
    {
        // Only the copy is made under the lock, so other threads need not wait while the process
        // folders are read.
        std::lock_guard lock(mutex_);
        proven = proven_;
    }
    for (const pid_t pid : proven)
        if (holds_socket(pid)) return pid;
    for (const pid_t pid : all_processes(proc_root_))
        if (std::ranges::find(proven, pid) == proven.end() && holds_socket(pid)) return pid;
    return 0;
}

void RootServerWorkers::remember(pid_t worker) {
    std::lock_guard lock(mutex_);
    // Erased before it is put in front, so a worker is listed once and the one proven longest ago
    // is last, the first to go when a 65th comes in.
    std::erase(proven_, worker);
    proven_.insert(proven_.begin(), worker);
    if (proven_.size() > kProvenWorkersKept) proven_.pop_back();
}

bool RootServerWorkers::hold_peer_of(const TcpEnds& connection) {
    // Only a loopback peer can be looked up among this machine's own processes, so other addresses
    // end here before any table is read.
    if (no_host_address_kind(connection.remote_address) != NoHostAddress::loopback) return false;
    // "thread-self" gives the tables of the calling thread's network namespace, which may differ
    // from that of the process.
    const auto rows = tcp_tables_in(join_path(proc_root_, "thread-self/net"));
    if (!rows) return false;
    const TcpTableRow* peer = peer_socket(*rows, connection);
    if (!peer) return false;
    const pid_t holder = holder_of(peer->inode);
    // Checked for remembered workers too: a process number can be reused by another program after
    // the worker ends.
    if (holder <= 0 || !is_root_servers_worker(proc_root_, holder, *rows)) return false;
    remember(holder);
    return true;
}

}  // namespace castellavor
