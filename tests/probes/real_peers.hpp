#pragma once

// Real servers on loopback for the probe and backup tests: dnsmasq, an FTP server (pyftpdlib),
// sshd (with SFTP) and an HTTP(S) server with a test CA. Each runs on a free port in a temporary
// directory and is stopped with its object; none touches the host's network configuration.

#include "support/test_certificates.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace castellavor::testing {

// Polls a UDP DNS port with a root query until something answers.
inline bool wait_for_dns_port(uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string query("\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01", 17);
    while (std::chrono::steady_clock::now() < deadline) {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{0, 100000};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        char reply[512];
        if (::recv(fd.get(), reply, sizeof reply, 0) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// dnsmasq answering only from a hosts file and a few records, authoritative for test.example.
class DnsmasqServer {
public:
    explicit DnsmasqServer(const std::string& hosts_lines) : port_(free_tcp_port()) {
        write_text_file(dir_.file("hosts"), hosts_lines);
        process_ = std::make_unique<BackgroundProcess>(
            "dnsmasq",
            std::vector<std::string>{"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                     "--addn-hosts=" + dir_.file("hosts"), "--listen-address=127.0.0.1",
                                     "--bind-interfaces", "--port=" + std::to_string(port_), "--pid-file=",
                                     "--local=/test.example/", "--mx-host=test.example,mail.test.example,10",
                                     "--txt-record=txt.test.example,hello,world", "--log-facility=-",
                                     "--user=root"});
        EXPECT_TRUE(wait_for_dns_port(port_, std::chrono::seconds(60))) << process_->output();
    }
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// One account of the test FTP server; the permissions are pyftpdlib's letters ("elr" reads,
// "w" stores, "d" deletes, ...).
struct FtpAccount {
    std::string user;
    std::string password;
    std::string permissions = "elr";
};

// pyftpdlib whose accounts all share one temporary home directory. Commands named in
// `stalled_commands` (such as "STOR") are taken and never answered. With a namespace it listens
// on that namespace's loopback, or on the address given.
class FtpServer {
public:
    static constexpr const char* kUser = "probe";
    static constexpr const char* kPassword = "s3cret";

    FtpServer() : FtpServer(std::vector<FtpAccount>{{kUser, kPassword}}) {}

    explicit FtpServer(const std::vector<FtpAccount>& accounts, const std::string& stalled_commands = "",
                       const NetworkNamespace* ns = nullptr, const std::string& host = "127.0.0.1")
        : port_(free_tcp_port()) {
        const std::string script = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
stalled = set(filter(None, sys.argv[3].split(",")))
class Handler(FTPHandler):
    def process_command(self, cmd, *args, **kwargs):
        if cmd not in stalled:
            FTPHandler.process_command(self, cmd, *args, **kwargs)
authorizer = DummyAuthorizer()
for i in range(5, len(sys.argv), 3):
    authorizer.add_user(sys.argv[i], sys.argv[i + 1], sys.argv[2], perm=sys.argv[i + 2])
Handler.authorizer = authorizer
Handler.banner = "castellavor test ftp ready"
Handler.auth_failed_timeout = 0.05
FTPServer((sys.argv[4], int(sys.argv[1])), Handler).serve_forever()
)";
        write_text_file(dir_.file("ftp_server.py"), script);
        ::mkdir(root().c_str(), 0755);
        std::vector<std::string> args{dir_.file("ftp_server.py"), std::to_string(port_), root(), stalled_commands, host};
        for (const FtpAccount& account : accounts) args.insert(args.end(), {account.user, account.password, account.permissions});
        process_ = ns ? std::make_unique<BackgroundProcess>("ip", ns->wrap(kSystemPython, args))
                      : std::make_unique<BackgroundProcess>(kSystemPython, args);
        EXPECT_TRUE(wait_for_tcp_port(host, port_, std::chrono::seconds(60), ns)) << process_->output();
    }
    uint16_t port() const { return port_; }
    // The accounts' home directory.
    std::string root() const { return dir_.file("home"); }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// A password account of the test SSH server, uid 4242, whose home is the server's root().
struct SshAccount {
    std::string user;
    std::string password;
};

// OpenSSH's server with a fresh host key and a temporary configuration. With an account it
// also serves SFTP with password logins; the account exists only for this sshd, which sees
// copies of the passwd and shadow files with it added, bound over the real ones in a mount
// namespace of its own.
class SshServer {
public:
    // With a namespace it listens on that namespace's loopback.
    explicit SshServer(std::optional<SshAccount> account = std::nullopt, const NetworkNamespace* ns = nullptr)
        : port_(free_tcp_port()) {
        ensure_sshd_privilege_dir();
        EXPECT_TRUE(run_checked("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file("host_key")}).succeeded());
        std::string config = "HostKey " + dir_.file("host_key") + "\nListenAddress 127.0.0.1\nPort " +
                             std::to_string(port_) + "\nPidFile none\nUsePAM no\nStrictModes no\n";
        std::string program = "/usr/sbin/sshd";
        std::vector<std::string> args{"-D", "-e", "-f", dir_.file("sshd_config")};
        if (account) {
            config += "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nSubsystem sftp internal-sftp\n";
            add_account(*account);
            program = "unshare";
            args = {"--mount", "--", "sh", "-c",
                    "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
                    "exec /usr/sbin/sshd -D -e -f \"$3\"",
                    "sh", dir_.file("passwd"), dir_.file("shadow"), dir_.file("sshd_config")};
        }
        write_text_file(dir_.file("sshd_config"), config);
        process_ = ns ? std::make_unique<BackgroundProcess>("ip", ns->wrap(program, args))
                      : std::make_unique<BackgroundProcess>(program, args);
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(60), ns)) << process_->output();
    }
    uint16_t port() const { return port_; }
    // The account's home, writable by it.
    std::string root() const { return dir_.file("home"); }
    // The known_hosts line that vouches for this server's key.
    std::string known_hosts_line() const {
        const std::string key = read_text_file(dir_.file("host_key.pub"));
        return "[127.0.0.1]:" + std::to_string(port_) + " " + key.substr(0, key.find(' ', key.find(' ') + 1)) + "\n";
    }

private:
    void add_account(const SshAccount& account) {
        ::chmod(dir_.path().c_str(), 0755);
        ::mkdir(root().c_str(), 0777);
        ::chmod(root().c_str(), 0777);
        const ProcessOutcome hashed = run_checked("openssl", {"passwd", "-6", "-salt", "castella", account.password});
        EXPECT_TRUE(hashed.succeeded()) << hashed.stderr_bytes;
        std::string hash = hashed.stdout_bytes;
        while (!hash.empty() && hash.back() == '\n') hash.pop_back();
        write_text_file(dir_.file("passwd"), read_text_file("/etc/passwd") + account.user + ":x:4242:4242::" +
                                                 root() + ":/bin/sh\n");
        write_text_file(dir_.file("shadow"), read_text_file("/etc/shadow") + account.user + ":" + hash +
                                                 ":19000:0:99999:7:::\n");
        ::chmod(dir_.file("shadow").c_str(), 0600);
    }

    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// A test CA and a server certificate for the names site.test and other.test.
class SiteCertificates : public TestCertificates {
public:
    SiteCertificates() : TestCertificates("site.test", "DNS:site.test,DNS:other.test") {}
};

// Python's HTTP server, with TLS when certificates are given. It answers every method: the
// path /status/N gives status N, anything else 200; the body tells the method, the Host
// header, the path and the X-Probe header it saw.
class WebServer {
public:
    explicit WebServer(const TestCertificates* tls = nullptr) : port_(free_tcp_port()) {
        const std::string script = R"(import sys, ssl, http.server
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self):
        code = int(self.path.split("/")[2]) if self.path.startswith("/status/") else 200
        body = ("method=%s host=%s path=%s x-probe=%s\n" % (self.command, self.headers.get("Host"), self.path,
                self.headers.get("X-Probe"))).encode()
        self.send_response(code)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = answer
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";
        write_text_file(dir_.file("web_server.py"), script);
        std::vector<std::string> args{dir_.file("web_server.py"), std::to_string(port_)};
        if (tls) {
            args.push_back(tls->cert_file());
            args.push_back(tls->key_file());
        }
        process_ = std::make_unique<BackgroundProcess>(kSystemPython, args);
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(60))) << process_->output();
    }
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace castellavor::testing
