#pragma once

// Real servers on loopback for the probe tests: dnsmasq, an FTP server (pyftpdlib), sshd and
// an HTTP(S) server with a test CA. Each runs on a free port in a temporary directory and is
// stopped with its object; none touches the host's network configuration.

#include "support/test_certificates.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
        EXPECT_TRUE(wait_for_dns_port(port_, std::chrono::seconds(10))) << process_->output();
    }
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// pyftpdlib with one user whose home is a temporary directory.
class FtpServer {
public:
    static constexpr const char* kUser = "probe";
    static constexpr const char* kPassword = "s3cret";

    FtpServer() : port_(free_tcp_port()) {
        const std::string script = R"(import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
authorizer = DummyAuthorizer()
authorizer.add_user(sys.argv[2], sys.argv[3], sys.argv[4])
FTPHandler.authorizer = authorizer
FTPHandler.banner = "castellavor test ftp ready"
FTPHandler.auth_failed_timeout = 0.05
FTPServer(("127.0.0.1", int(sys.argv[1])), FTPHandler).serve_forever()
)";
        write_text_file(dir_.file("ftp_server.py"), script);
        process_ = std::make_unique<BackgroundProcess>(
            kSystemPython, std::vector<std::string>{dir_.file("ftp_server.py"), std::to_string(port_), kUser, kPassword,
                                                    dir_.path()});
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(10))) << process_->output();
    }
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

// OpenSSH's server with a fresh host key and a temporary configuration.
class SshServer {
public:
    SshServer() : port_(free_tcp_port()) {
        // sshd insists on its privilege-separation directory, which its service unit
        // normally creates at boot.
        ::mkdir("/run/sshd", 0755);
        EXPECT_TRUE(run_checked("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir_.file("host_key")}).succeeded());
        write_text_file(dir_.file("sshd_config"), "HostKey " + dir_.file("host_key") +
                                                      "\nListenAddress 127.0.0.1\nPort " + std::to_string(port_) +
                                                      "\nPidFile none\nUsePAM no\nStrictModes no\n");
        process_ = std::make_unique<BackgroundProcess>("/usr/sbin/sshd",
                                                       std::vector<std::string>{"-D", "-e", "-f", dir_.file("sshd_config")});
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(10))) << process_->output();
    }
    uint16_t port() const { return port_; }

private:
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
        EXPECT_TRUE(wait_for_tcp_port("127.0.0.1", port_, std::chrono::seconds(10))) << process_->output();
    }
    uint16_t port() const { return port_; }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<BackgroundProcess> process_;
};

}  // namespace castellavor::testing
