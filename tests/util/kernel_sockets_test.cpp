/*
 * Checks the reading of the kernel's TCP tables and, built on that, the decision whether the far
 * end of a loopback connection is held by a worker of a root-run server. The first test opens real
 * sockets and looks them up in this machine's /proc by inode. The others write a small /proc tree
 * into a temporary directory, with processes first and the tables after, and point
 * RootServerWorkers at its root. Inodes tie everything together: a table row names one, and a
 * process holds it through a link in its fd folder.
 */
#include "util/kernel_sockets.hpp"
#include "util/root_server_workers.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace castellavor {
namespace {

using testing::TempDir;

// A socket of this test on loopback, IPv4 or IPv6.
struct Socket {
    int fd = -1;
    // The struct owns its descriptor, so it is passed by reference or pointer: a copy would close
    // the same number a second time.
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    // The inode fstat gives for a socket is the number the kernel prints in its TCP tables and in
    // the socket:[...] links under fd.
    uint64_t inode() const {
        struct stat status {};
        ::fstat(fd, &status);
        return status.st_ino;
    }
    // Asks the kernel, since bind_loopback leaves the choice of port to it. The port comes in
    // network byte order and is turned round for comparison with the parsed rows.
    uint16_t port() const {
        sockaddr_storage end{};
        socklen_t length = sizeof end;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&end), &length);
        return ntohs(end.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(end).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(end).sin6_port);
    }
};

// The port stays 0 from the zeroed address, so the kernel picks a free one and runs side by side
// do not collide. The function returns void because ASSERT_EQ needs that, and a failure here
// leaves only this helper, not the test that called it.
void bind_loopback(const Socket& socket, int family) {
    sockaddr_storage end{};
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(end);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(end);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
    }
    ASSERT_EQ(::bind(socket.fd, reinterpret_cast<sockaddr*>(&end),
                     family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)),
              0);
}

// The pointer leads into the given vector and is good only while that lives unchanged. It is null
// when no row has the inode.
const TcpTableRow* row_of(const std::vector<TcpTableRow>& rows, uint64_t inode) {
    const auto found = std::ranges::find(rows, inode, &TcpTableRow::inode);
    return found == rows.end() ? nullptr : &*found;
}

// The kernel's own rows of a listener and of both ends of a connection to it, read back as
// addresses, ports, states, owner and inode, over IPv4 and IPv6.
TEST(KernelSockets, TheTablesNameEachSocketsEndsStateOwnerAndInode) {
    for (const int family : {AF_INET, AF_INET6}) {
        const std::string loopback = family == AF_INET ? "127.0.0.1" : "::1";
        Socket listener{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        bind_loopback(listener, family);
        ASSERT_EQ(::listen(listener.fd, 4), 0);
        Socket client{::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        bind_loopback(client, family);
        sockaddr_storage target{};
        socklen_t length = sizeof target;
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&target), &length);
        // One thread can do both ends: the kernel completes the handshake into the listener's
        // queue, so connect returns before accept4 is called.
        ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&target), length), 0);
        Socket accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
        ASSERT_GE(accepted.fd, 0);

        // Read while all three sockets are still open, as their rows must be in the tables at this
        // moment.
        const auto rows = tcp_tables_in("/proc/thread-self/net");
        ASSERT_TRUE(rows) << rows.error();
        // Looked up by inode, because the listener and the accepted socket share a local port, and
        // the two ends of the connection differ only in which port comes first.
        const TcpTableRow* listening = row_of(*rows, listener.inode());
        const TcpTableRow* client_end = row_of(*rows, client.inode());
        const TcpTableRow* server_end = row_of(*rows, accepted.inode());
        ASSERT_TRUE(listening && client_end && server_end) << loopback;
        EXPECT_EQ(listening->state, kTcpListening);
        EXPECT_EQ(listening->ends.local_address, loopback);
        EXPECT_EQ(listening->ends.local_port, listener.port());
        EXPECT_EQ(client_end->state, kTcpEstablished);
        EXPECT_EQ(client_end->ends.local_address, loopback);
        EXPECT_EQ(client_end->ends.local_port, client.port());
        EXPECT_EQ(client_end->ends.remote_address, loopback);
        EXPECT_EQ(client_end->ends.remote_port, listener.port());
        EXPECT_EQ(server_end->ends.local_port, listener.port());
        EXPECT_EQ(server_end->ends.remote_port, client.port());
        EXPECT_EQ(client_end->uid, ::geteuid());

        const auto held = held_socket_inodes("/proc/self/fd");
        ASSERT_TRUE(held) << held.error();
        // The binary search relies on held_socket_inodes returning its inodes in ascending order.
        for (const Socket* socket : {&listener, &client, &accepted})
            EXPECT_TRUE(std::ranges::binary_search(*held, socket->inode())) << loopback;
    }
    // A v4-mapped address reads as its IPv4 address; rows that do not parse are left out.
    const std::string table =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:1F90 0000000000000000FFFF00000200007F:C350 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 4242 1 0000000000000000 20 4 0 10 -1\n"
        "   1: 0000000000000000FFFF0000010000ZZ:1F90 0000000000000000FFFF00000200007F:C350 01 00000000:00000000 "
        "00:00000000 00000000  1000        0 4243 1 0000000000000000 20 4 0 10 -1\n";
    const auto parsed = tcp_table_rows(table);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].ends.local_address, "127.0.0.1");
    EXPECT_EQ(parsed[0].ends.remote_address, "127.0.0.2");
    EXPECT_EQ(parsed[0].ends.local_port, 8080);
    EXPECT_EQ(parsed[0].ends.remote_port, 50000);
    EXPECT_EQ(parsed[0].uid, 1000u);
    EXPECT_EQ(parsed[0].inode, 4242u);
}

// A /proc of its own: the network tables, and processes with their status, program and sockets.
class FakeProc {
public:
    struct Process {
        pid_t parent;
        std::string uids;  // "real effective saved fs"
        std::string program;
        std::vector<uint64_t> sockets;
    };

    explicit FakeProc(const std::map<pid_t, Process>& processes) {
        std::filesystem::create_directories(dir_.file("programs"));
        // Each program is one file that the exe links below point to, so two processes run the
        // same program exactly when their links lead to the same file.
        for (const std::string program : {"nginx", "sshd", "init", "runner", "python3"})
            testing::write_text_file(dir_.file("programs/" + program), program);
        for (const auto& [pid, process] : processes) {
            const std::string folder = dir_.file(std::to_string(pid));
            std::filesystem::create_directories(folder + "/fd");
            std::string uids = process.uids;
            // The cases write the uids with spaces for reading, while the status file separates
            // them with tabs.
            std::ranges::replace(uids, ' ', '\t');
            testing::write_text_file(folder + "/status", "Name:\t" + process.program + "\nPPid:\t" +
                                                             std::to_string(process.parent) + "\nUid:\t" + uids + "\n");
            std::filesystem::create_symlink(dir_.file("programs/" + process.program), folder + "/exe");
            // Numbering starts at 3, after the three standard streams. The links lead to no
            // existing file, as in the real /proc, where only the text of the link carries the
            // inode.
            int fd = 3;
            for (const uint64_t inode : process.sockets)
                std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                                folder + "/fd/" + std::to_string(fd++));
        }
        // Made here because tables() only writes files and needs the folder to exist.
        std::filesystem::create_directories(dir_.file("thread-self/net"));
    }

    // The tables hold these rows.
    void tables(const std::vector<TcpTableRow>& rows) {
        std::string v4 = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        std::string v6 = v4;
        for (const TcpTableRow& row : rows) {
            const bool ipv6 = row.ends.local_address.find(':') != std::string::npos;
            (ipv6 ? v6 : v4) += "   0: " + endpoint(row.ends.local_address, row.ends.local_port) + " " +
                                endpoint(row.ends.remote_address, row.ends.remote_port) + " " + row.state +
                                " 00000000:00000000 00:00000000 00000000 " + std::to_string(row.uid) + " 0 " +
                                std::to_string(row.inode) + " 1 0000000000000000 20 4 0 10 -1\n";
        }
        testing::write_text_file(dir_.file("thread-self/net/tcp"), v4);
        testing::write_text_file(dir_.file("thread-self/net/tcp6"), v6);
    }

    const std::string& root() const { return dir_.path(); }

private:
    // As the kernel writes it: each 32-bit word of the address as this machine reads its bytes.
    static std::string endpoint(const std::string& address, uint16_t port) {
        unsigned char bytes[16] = {};
        const bool ipv6 = address.find(':') != std::string::npos;
        ::inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), bytes);
        std::string hex;
        for (int word = 0; word < (ipv6 ? 4 : 1); ++word) {
            uint32_t value = 0;
            std::memcpy(&value, bytes + word * 4, 4);
            char text[9];
            std::snprintf(text, sizeof text, "%08X", value);
            hex += text;
        }
        // Four digits and the closing zero. The port is printed by value, so 443 becomes 01BB.
        char port_text[5];
        std::snprintf(port_text, sizeof port_text, "%04X", port);
        return hex + ":" + port_text;
    }

    TempDir dir_;
};

// The connection in question: a peer on loopback port 40000 to the panel on 6060, the peer's
// socket inode 9001. Inode 5000 is a listener root made (port 443), 5001 one an account made
// (port 8443).
constexpr uint64_t kPeerSocket = 9001, kRootListener = 5000, kAccountListener = 5001;

// The first two rows are one connection seen from either end, with addresses and ports swapped;
// the peer's is the one whose local port is 40000. The uid of a listener's row tells who made it:
// 0 for root's, 65534 for the account's. With ::1 the connection lands in tcp6 while the listeners
// stay in tcp, so both tables must be read.
std::vector<TcpTableRow> rows_over(const std::string& loopback) {
    return {{{loopback, 40000, loopback, 6060}, "01", 33, kPeerSocket},
            {{loopback, 6060, loopback, 40000}, "01", 0, 7000},
            {{"0.0.0.0", 443, "0.0.0.0", 0}, "0A", 0, kRootListener},
            {{"0.0.0.0", 8443, "0.0.0.0", 0}, "0A", 65534, kAccountListener}};
}

TEST(RootServerWorkers, OnlyAWorkerSharingARootListenerWithItsRootParentOfTheSameProgramHoldsThePeer) {
    using P = FakeProc::Process;
    struct Case {
        std::string what;
        std::map<pid_t, P> processes;
        bool proven;
        std::string loopback = "127.0.0.1";
        uint16_t panel_port = 6060;
    };
    // nginx as Debian runs it: a root master, its worker as www-data (33).
    const std::map<pid_t, P> nginx = {{100, P{1, "0 0 0 0", "nginx", {kRootListener}}},
                                      {101, P{100, "33 33 33 33", "nginx", {kRootListener, kPeerSocket}}}};
    // To be accepted, the holder of socket 9001 must share a listener made by root with its
    // parent, and that parent must be root by its real uid and run the same program. The refused
    // cases break this chain at different links, so a check dropped from the code shows up under
    // the case's name.
    const std::vector<Case> cases = {
        {"nginx's worker under its root master", nginx, true},
        {"the same over ::1", nginx, true, "::1"},
        {"a worker running as root too",
         {{100, P{1, "0 0 0 0", "nginx", {kRootListener}}}, {101, P{100, "0 0 0 0", "nginx", {kRootListener, kPeerSocket}}}},
         true},
        {"another connection than the one asked about", nginx, false, "127.0.0.1", 6061},
        {"sshd's process carrying an account's forward (its root parent holds no listener of it)",
         {{200, P{1, "0 0 0 0", "sshd", {}}}, {201, P{200, "1000 1000 1000 1000", "sshd", {kPeerSocket}}}},
         false},
        {"a server the account runs itself",
         {{300, P{1, "65534 65534 65534 65534", "nginx", {kAccountListener}}},
          {301, P{300, "65534 65534 65534 65534", "nginx", {kAccountListener, kPeerSocket}}}},
         false},
        {"its worker left to init",
         {{1, P{0, "0 0 0 0", "init", {}}}, {401, P{1, "65534 65534 65534 65534", "nginx", {kAccountListener, kPeerSocket}}}},
         false},
        {"a program root's runner started as the account, handed a root listener",
         {{500, P{1, "0 0 0 0", "runner", {kRootListener}}},
          {501, P{500, "65534 65534 65534 65534", "python3", {kRootListener, kPeerSocket}}}},
         false},
        {"a root parent of the same program sharing only an account's listener",
         {{600, P{1, "0 0 0 0", "nginx", {kAccountListener}}},
          {601, P{600, "65534 65534 65534 65534", "nginx", {kAccountListener, kPeerSocket}}}},
         false},
        {"a parent root only in its effective uid (a set-user-ID program the account ran)",
         {{700, P{1, "65534 0 0 0", "nginx", {kRootListener}}},
          {701, P{700, "65534 65534 65534 65534", "nginx", {kRootListener, kPeerSocket}}}},
         false},
        {"nobody holding the peer's socket any more",
         {{100, P{1, "0 0 0 0", "nginx", {kRootListener}}}, {101, P{100, "33 33 33 33", "nginx", {kRootListener}}}},
         false},
    };
    for (const Case& c : cases) {
        // Tree and workers are new for each case, so no worker remembered from an earlier one can
        // answer.
        FakeProc proc(c.processes);
        proc.tables(rows_over(c.loopback));
        RootServerWorkers workers(proc.root());
        // The connection as the panel sees it, its own end first. The peer's row has the ends the
        // other way round, and with panel port 6061 no row matches.
        const TcpEnds connection{c.loopback, c.panel_port, c.loopback, 40000};
        EXPECT_EQ(workers.hold_peer_of(connection), c.proven) << c.what;
        // Asked again, the worker found before is looked at first, with the same answer.
        EXPECT_EQ(workers.hold_peer_of(connection), c.proven) << c.what << " again";
    }
    // A peer elsewhere than loopback is no local process's.
    FakeProc proc(nginx);
    // The row and nginx's worker holding its socket are there as in the accepted case; only the
    // address differs, so the refusal rests on that alone.
    proc.tables(rows_over("192.0.2.5"));
    RootServerWorkers workers(proc.root());
    EXPECT_FALSE(workers.hold_peer_of({"192.0.2.5", 6060, "192.0.2.5", 40000}));
}

// The worker proven before has ended and its pid now holds nothing of it: the peer's new holder
// is found and judged afresh.
TEST(RootServerWorkers, AWorkerProvenBeforeThatEndedIsNoShortcut) {
    using P = FakeProc::Process;
    FakeProc proc({{100, P{1, "0 0 0 0", "nginx", {kRootListener}}},
                   {101, P{100, "33 33 33 33", "nginx", {kRootListener, kPeerSocket}}}});
    proc.tables(rows_over("127.0.0.1"));
    RootServerWorkers workers(proc.root());
    const TcpEnds ends{"127.0.0.1", 6060, "127.0.0.1", 40000};
    ASSERT_TRUE(workers.hold_peer_of(ends));
    // Stands for the worker's exit. The tables still list the peer's socket, so the answer has to
    // come from looking at the processes again and not from the remembered pid.
    std::filesystem::remove_all(proc.root() + "/101");
    EXPECT_FALSE(workers.hold_peer_of(ends));
    // An account's program holds it now.
    std::filesystem::create_directories(proc.root() + "/102/fd");
    // The new process has the same root parent as the old worker, but runs another program and
    // holds no listener, so having that parent is not enough.
    testing::write_text_file(proc.root() + "/102/status", "PPid:\t100\nUid:\t65534\t65534\t65534\t65534\n");
    std::filesystem::create_symlink(proc.root() + "/programs/python3", proc.root() + "/102/exe");
    // The inode is kPeerSocket, written out in the link's text.
    std::filesystem::create_symlink("socket:[9001]", proc.root() + "/102/fd/3");
    EXPECT_FALSE(workers.hold_peer_of(ends));
}

}  // namespace
}  // namespace castellavor
