// The panel behind the reverse proxy it suggests (Debian's nginx), exactly as the panel renders it
// but on a port other than 443 as an operator may change it, in the service's own namespace.
#include "web/panel_forms_service.hpp"

#include "http/http_server.hpp"
#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

namespace castellavor {
namespace {

using testing::BackgroundProcess;
using testing::NodeInstance;
using testing::PanelFormsService;
using testing::TempDir;

constexpr uint16_t kProxyPort = 8443;
const std::string kProxyOrigin = "https://panel.test:8443";

// The nginx configuration the panel-settings page shows, as text.
std::string suggested_configuration(const std::string& page) {
    std::smatch block;
    if (!std::regex_search(page, block, std::regex("<pre class=\"code-block\">([^<]*)</pre>"))) return "";
    std::string text = block[1];
    for (const auto& [escaped, plain] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        for (std::size_t at = text.find(escaped); at != std::string::npos; at = text.find(escaped, at + plain.size()))
            text.replace(at, escaped.size(), plain);
    return text;
}

class ReverseProxyService : public PanelFormsService {
protected:
    void SetUp() override {
        start_node();
        session = sign_in(username, password);
        ASSERT_FALSE(session.empty());
    }

    // curl in the namespace, with panel.test naming this host and the test's certificate trusted;
    // from `client`, an address of the namespace, when one is given.
    ProcessOutcome curl(std::vector<std::string> args, const std::string& url, const std::string& client = "") {
        std::vector<std::string> full{"-sS", "--max-time", "120", "--cacert", certificate, "--resolve",
                                      "panel.test:" + std::to_string(kProxyPort) + ":127.0.0.1", "--resolve",
                                      "panel.test:" + std::to_string(node.port()) + ":127.0.0.1"};
        if (!client.empty()) full.insert(full.end(), {"--interface", client});
        full.insert(full.end(), args.begin(), args.end());
        full.push_back(url);
        return node.run("curl", full);
    }

    // The operator names the server and its certificate.
    void name_the_server() {
        const ProcessOutcome made = testing::run_checked(
            "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        certificate_key, "-out", certificate, "-days", "2", "-subj", "/CN=panel.test", "-addext",
                        "subjectAltName=DNS:panel.test"});
        ASSERT_TRUE(made.succeeded()) << made.stderr_bytes;
        ASSERT_EQ(flash_of(post("/admin/settings",
                                {{"reverse_proxy_server_name", "panel.test"}, {"ssl_cert_path", certificate},
                                 {"ssl_key_path", certificate_key}},
                                session)
                               .location),
                  "settings_saved");
    }

    // The operator runs what the panel suggests as it renders it, changing only the port the proxy
    // listens on.
    void start_suggested_proxy() {
        name_the_server();
        if (HasFatalFailure()) return;
        const auto [status, page] = get("/admin/panel-settings?lang=en", session);
        ASSERT_EQ(status, 200);
        std::string suggested = suggested_configuration(page);
        const std::string listen = "listen 443 ssl http2;";
        ASSERT_NE(suggested.find(listen), std::string::npos) << suggested;
        suggested.replace(suggested.find(listen), listen.size(), "listen " + std::to_string(kProxyPort) + " ssl http2;");
        // The page names the node's key file, never the key.
        EXPECT_TRUE(testing::contains(suggested, "include " + node.data_dir() + "/nginx_proxy_key.conf;\n")) << suggested;
        const std::string key_file = testing::read_text_file(node.data_dir() + "/nginx_proxy_key.conf");
        const std::string proxy_key = key_file.substr(key_file.rfind(' ') + 2, 64);
        EXPECT_FALSE(testing::contains(page, proxy_key));
        run_nginx(suggested);
    }

    // nginx in the namespace with this block in its http section, in place of the one running; its
    // workers run as `user` (its master as root).
    void run_nginx(const std::string& block, const std::string& user = "root") {
        suggested_block = block;
        nginx.reset();
        // A killed master's workers hold its port until they end, a moment later: the new one
        // would find it taken, and its wait below would be answered by them.
        ASSERT_TRUE(testing::wait_until(
            [&] { return !testing::tcp_port_accepts("127.0.0.1", kProxyPort, &ns); }, std::chrono::seconds(60)));
        nginx_prefix = files.file("nginx");
        testing::write_text_file(files.file("nginx.conf"),
                                 "user " + user + ";\ndaemon off;\nworker_processes 1;\npid " + nginx_prefix + "/nginx.pid;\n"
                                 "error_log " + nginx_prefix + "/error.log;\nevents { worker_connections 1024; }\n"
                                 "http {\naccess_log off;\n" + block + "}\n");
        ASSERT_TRUE(node.run("mkdir", {"-p", nginx_prefix}).succeeded());
        nginx = std::make_unique<BackgroundProcess>(
            "ip", ns.wrap("nginx", {"-p", nginx_prefix, "-e", nginx_prefix + "/error.log", "-c", files.file("nginx.conf")}));
        ASSERT_TRUE(testing::wait_for_tcp_port("127.0.0.1", kProxyPort, std::chrono::seconds(60), &ns))
            << nginx->output() << testing::read_text_file(nginx_prefix + "/error.log");
        ASSERT_TRUE(nginx->running()) << nginx->output() << testing::read_text_file(nginx_prefix + "/error.log");
    }

    // Signs in at `origin` with the cookie jar; the Set-Cookie line and the status line of the page
    // the sign-in leads to.
    std::pair<std::string, std::string> sign_in_at(const std::string& origin, const std::string& jar,
                                                   const std::string& client = "") {
        const ProcessOutcome login =
            curl({"-D", "/dev/stdout", "-o", "/dev/null", "-b", jar, "-c", jar, "-H", "Origin: " + origin,
                  "--data-urlencode", "username=" + username, "--data-urlencode", "password=" + password},
                 origin + "/admin/login", client);
        EXPECT_TRUE(login.succeeded()) << login.stderr_bytes;
        std::smatch cookie;
        std::regex_search(login.stdout_bytes, cookie, std::regex("Set-Cookie: ([^\r\n]*)", std::regex::icase));
        const ProcessOutcome next = curl({"-o", "/dev/null", "-w", "%{http_code}", "-b", jar, "-c", jar},
                                         origin + "/admin?flash=login_ok", client);
        return {cookie.empty() ? "" : cookie[1].str(), next.stdout_bytes};
    }

    std::string session;
    TempDir files;
    std::string certificate = files.file("cert.pem");
    std::string certificate_key = files.file("key.pem");
    std::string suggested_block;
    std::string nginx_prefix;
    std::unique_ptr<BackgroundProcess> nginx;
};

TEST_F(ReverseProxyService, SignInWorksThroughTheSuggestedProxyOnAnotherPortAndOverPlainHttp) {
    start_suggested_proxy();
    if (HasFatalFailure()) return;

    // Through the proxy (its key proves it): the sign-in's origin names the port, and its cookie
    // is Secure.
    const std::string proxied_jar = files.file("proxied-cookies");
    const auto [proxied_cookie, proxied_next] = sign_in_at(kProxyOrigin, proxied_jar);
    EXPECT_TRUE(std::regex_match(proxied_cookie,
                                 std::regex("vt_admin_session=[0-9a-f]{48}; Path=/; HttpOnly; SameSite=Strict; Secure; "
                                            "Max-Age=2592000")))
        << proxied_cookie << "\n" << node.service_output().substr(0, 2000);
    EXPECT_EQ(proxied_next, "200");
    // A form post through it is the panel's own; one from a page elsewhere is still refused.
    const auto post_title = [&](const std::string& origin) {
        return curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-b", proxied_jar, "-H",
                     "Origin: " + origin, "--data-urlencode", "public_title=Proxied"},
                    kProxyOrigin + "/admin/settings")
            .stdout_bytes;
    };
    EXPECT_EQ(post_title(kProxyOrigin), "302 " + kProxyOrigin + "/admin/panel-settings?flash=settings_saved");
    EXPECT_EQ(setting("public_title"), "Proxied");
    EXPECT_EQ(post_title("https://elsewhere.test").substr(0, 3), "403");
    // A form as large as the panel takes (a logo of some 6 MB, as its page sends it) reaches the
    // panel through the proxy, not the proxy's own refusal.
    testing::write_text_file(files.file("large-field"), std::string(kMaxBodyBytes - 4096, 'x'));
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-b", proxied_jar, "-H",
                    "Origin: " + kProxyOrigin, "--data-urlencode", "public_title=Large", "--data-urlencode",
                    "unread_field@" + files.file("large-field")},
                   kProxyOrigin + "/admin/settings")
                  .stdout_bytes,
              "302 " + kProxyOrigin + "/admin/panel-settings?flash=settings_saved");
    EXPECT_EQ(setting("public_title"), "Large");

    // With the admin address set to the proxy's, plain http still signs in: its cookie is not
    // Secure, so the browser keeps it.
    ASSERT_EQ(flash_of(post("/admin/access",
                            {{"admin_username", username}, {"listen_port", std::to_string(node.port())},
                             {"admin_base_url", kProxyOrigin + "/admin"}, {"current_password", password}},
                            session)
                           .location),
              "access_saved");
    EXPECT_EQ(setting("admin_base_url"), kProxyOrigin + "/admin");
    const std::string plain_origin = "http://panel.test:" + std::to_string(node.port());
    const auto [plain_cookie, plain_next] = sign_in_at(plain_origin, files.file("plain-cookies"));
    EXPECT_TRUE(std::regex_match(
        plain_cookie, std::regex("vt_admin_session=[0-9a-f]{48}; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000")))
        << plain_cookie;
    EXPECT_EQ(plain_next, "200");
    // A local client saying it came over https is not believed: its cookie stays plain.
    const ProcessOutcome claimed = curl({"-D", "/dev/stdout", "-o", "/dev/null", "-H", "Origin: " + plain_origin, "-H",
                                         "X-Forwarded-Proto: https", "-H", "X-Real-IP: 203.0.113.9", "--data-urlencode",
                                         "username=" + username, "--data-urlencode", "password=" + password},
                                        plain_origin + "/admin/login");
    EXPECT_TRUE(std::regex_search(claimed.stdout_bytes, std::regex("Set-Cookie: vt_admin_session=[0-9a-f]{48}; Path=/; "
                                                                   "HttpOnly; SameSite=Strict; Max-Age=2592000\r\n")))
        << claimed.stdout_bytes;
    EXPECT_NE(node.service_output().find("forwarded headers (X-Real-IP, X-Forwarded-Proto) from a local client that did "
                                         "not show the reverse proxy's key are not believed"),
              std::string::npos);
    EXPECT_EQ(node.rows("SELECT network FROM admin_sign_in_networks;"), nlohmann::json::array())
        << "every sign-in here came from loopback";

    // A client that keeps the https sign-in's Secure cookie refuses the plain one beside it (as
    // browsers do): the page it comes to says why instead of asking again in silence.
    const auto [shadowed_cookie, shadowed_next] = sign_in_at(plain_origin, proxied_jar);
    EXPECT_FALSE(shadowed_cookie.empty());
    EXPECT_EQ(shadowed_next, "401");
    const ProcessOutcome explained = curl({"-b", proxied_jar}, plain_origin + "/admin?flash=login_ok&lang=en");
    EXPECT_TRUE(testing::contains(explained.stdout_bytes, "this browser did not keep the sign-in cookie"))
        << explained.stdout_bytes.substr(0, 2000);
}

// One client floods the public page through the proxy with 400 connections at once, as wrk does.
// Meanwhile the operator, who signed in through the proxy from his own address before, loads the
// monitors page and saves a folder, and a client never seen gets the sign-in page: every request
// of theirs is answered. nginx refuses the flood past its share of connections and requests; with
// those limits taken out (an operator may), the node alone keeps them served, counting what the
// proxy lets through under the client it names.
TEST_F(ReverseProxyService, OneClientsFloodThroughTheProxyLeavesTheOperatorServed) {
    // Each client from an address of its own (the flood's on loopback, which wrk connects to).
    const std::string flood = "127.1.0.1", operators = "198.18.0.2", newcomer = "198.18.0.3";
    for (const std::string& address : {flood, operators, newcomer})
        ASSERT_TRUE(ns.run("ip", {"addr", "add", address + "/32", "dev", "lo"}).succeeded());
    start_suggested_proxy();
    if (HasFatalFailure()) return;
    const std::string jar = files.file("operator-cookies");
    const auto [cookie, next] = sign_in_at(kProxyOrigin, jar, operators);
    ASSERT_EQ(next, "200") << cookie;
    EXPECT_EQ(node.rows("SELECT network FROM admin_sign_in_networks;"),
              nlohmann::json::parse(R"([{"network":"198.18.0.2"}])"))
        << "the client the proxy names is known, not the proxy";

    int saved = 0;
    const auto operator_rounds = [&](const std::string& what) {
        std::vector<std::pair<std::string, std::string>> answers;  // (wanted, got)
        for (int round = 1; round <= 5; ++round) {
            answers.emplace_back("200", curl({"-o", "/dev/null", "-w", "%{http_code}", "-b", jar},
                                             kProxyOrigin + "/admin/monitors", operators)
                                            .stdout_bytes);
            answers.emplace_back("302 " + kProxyOrigin + "/admin/folders?flash=folder_saved",
                                 curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "-b", jar, "-H",
                                       "Origin: " + kProxyOrigin, "--data-urlencode",
                                       "folder_name=Saved " + std::to_string(++saved)},
                                      kProxyOrigin + "/admin/folders/save", operators)
                                     .stdout_bytes);
            answers.emplace_back("200", curl({"-o", "/dev/null", "-w", "%{http_code}"}, kProxyOrigin + "/admin/login",
                                             newcomer)
                                            .stdout_bytes);
        }
        for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i].second, answers[i].first) << what << " " << i;
    };
    const std::vector<std::string> wrk_args{"-t2", "-c400", "-d600s", "--timeout", "10s",
                                            "https://" + flood + ":" + std::to_string(kProxyPort) + "/"};
    {
        BackgroundProcess wrk("ip", ns.wrap("wrk", wrk_args));
        // The flood is under way once nginx refuses it past its share.
        ASSERT_TRUE(NodeInstance::wait_until(
            [&] { return testing::contains(testing::read_text_file(nginx_prefix + "/error.log"), "limiting "); }, 120s))
            << wrk.output() << testing::read_text_file(nginx_prefix + "/error.log");
        operator_rounds("with nginx's limits");
        EXPECT_TRUE(wrk.running()) << "the flood lasted throughout: " << wrk.output();
    }

    std::string unlimited;
    std::istringstream lines(suggested_block);
    for (std::string line; std::getline(lines, line);)
        if (!testing::contains(line, "limit_")) unlimited += line + "\n";
    run_nginx(unlimited);
    if (HasFatalFailure()) return;
    BackgroundProcess wrk("ip", ns.wrap("wrk", wrk_args));
    // Under way once the proxy holds many connections to the node at once.
    const std::string to_node = "( sport = :" + std::to_string(node.port()) + " )";
    ASSERT_TRUE(NodeInstance::wait_until(
        [&] {
            const std::string listed = node.run("ss", {"-Htn", "state", "established", to_node}).stdout_bytes;
            return std::ranges::count(listed, '\n') > 100;
        },
        120s))
        << wrk.output();
    operator_rounds("without them");
    EXPECT_TRUE(wrk.running()) << "the flood lasted throughout: " << wrk.output();
    EXPECT_EQ(node.rows("SELECT COUNT(*) AS n FROM monitor_folders;"), nlohmann::json::parse(R"([{"n":10}])"));
}

// The block the panel suggested before the key (and its limits), as an operator copied it then:
// on another port here, as above.
std::string earlier_block(uint16_t panel_port, const std::string& certificate, const std::string& key) {
    return "server {\n"
           "    listen " + std::to_string(kProxyPort) + " ssl http2;\n"
           "    server_name panel.test;\n"
           "\n"
           "    ssl_certificate " + certificate + ";\n"
           "    ssl_certificate_key " + key + ";\n"
           "\n"
           "    location / {\n"
           "        proxy_pass http://127.0.0.1:" + std::to_string(panel_port) + ";\n"
           "        proxy_set_header Host $http_host;\n"
           "        proxy_set_header X-Real-IP $remote_addr;\n"
           "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
           "        proxy_set_header X-Forwarded-Proto $scheme;\n"
           "    }\n"
           "}\n"
           "\n"
           "server {\n"
           "    listen 80;\n"
           "    server_name panel.test;\n"
           "    return 301 https://$host$request_uri;\n"
           "}\n";
}

// A stranger typing a wrong password through the proxy every half second from its own address,
// printing the status of each answer, until it is ended.
constexpr std::string_view kStrangerThroughTheProxy = R"(
import http.client, ssl, sys, time
port, source, username = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
body = "username=" + username + "&password=wrong"
while True:
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, source_address=(source, 0), timeout=120)
    connection.request("POST", "/admin/login", body, {"Host": f"panel.test:{port}", "Origin": f"https://panel.test:{port}",
                                                      "Content-Type": "application/x-www-form-urlencoded"})
    print(connection.getresponse().status, flush=True)
    connection.close()
    time.sleep(0.5)
)";

// A local account posting wrong passwords straight to the panel, each naming another client in
// X-Real-IP and coming from another loopback address; prints each answer's status, then "done".
// Its `port`, `username` and `tries` come first.
constexpr std::string_view kLocalAccountClaimingAddresses = R"(
import socket
for n in range(1, tries + 1):
    body = ("username=" + username + "&password=wrong").encode()
    head = (f"POST /admin/login HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:{port}\r\n"
            f"X-Real-IP: 203.0.113.{n}\r\nX-Forwarded-For: 203.0.113.{n}\r\nX-Forwarded-Proto: https\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
    connection = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=(f"127.0.{n // 250}.{n % 250 + 2}", 0))
    connection.sendall(head.encode() + body)
    answer = b""
    while not answer.endswith(b"\r\n"):
        chunk = connection.recv(1)
        if not chunk:
            break
        answer += chunk
    print(answer.split(b" ")[1].decode(), flush=True)
    connection.close()
print("done", flush=True)
)";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Behind the block an earlier version suggested (no key line), one stranger types a wrong password
// through the proxy every half second from its own address. Its failures stay its own: the
// operator, from another address through the same proxy, signs in five times, and a sign-in from
// 127.0.0.1 straight to the panel (an SSH tunnel's) goes through too. A local account naming a new
// client in X-Real-IP with each try, from ever another loopback address, gets no more tries than
// one client has. And the signed-in panel tells the operator which line his block lacks.
TEST_F(ReverseProxyService, BehindTheEarlierBlockAStrangersWrongPasswordsShutNoOneElseOut) {
    const std::string stranger = "198.18.0.66", operators = "198.18.0.67";
    for (const std::string& address : {stranger, operators})
        ASSERT_TRUE(ns.run("ip", {"addr", "add", address + "/32", "dev", "lo"}).succeeded());
    name_the_server();
    if (HasFatalFailure()) return;
    // Its workers run as Debian's nginx runs them, under an account of their own.
    ASSERT_EQ(::chmod(files.path().c_str(), 0711), 0);
    run_nginx(earlier_block(node.port(), certificate, certificate_key), "www-data");
    if (HasFatalFailure()) return;

    BackgroundProcess typing("ip", ns.wrap(testing::kSystemPython, {"-c", std::string(kStrangerThroughTheProxy),
                                                                       std::to_string(kProxyPort), stranger, username}));
    const auto refused = [&] { return std::ranges::count(lines_of(typing.output()), "429"); };
    ASSERT_TRUE(NodeInstance::wait_until([&] { return refused() >= 2; }, 180s)) << typing.output();

    for (int round = 1; round <= 5; ++round) {
        const auto [cookie, next] = sign_in_at(kProxyOrigin, files.file("operator-" + std::to_string(round)), operators);
        EXPECT_EQ(next, "200") << "sign-in " << round << ": " << cookie;
        EXPECT_FALSE(cookie.empty()) << "sign-in " << round;
    }
    const auto [tunnel_cookie, tunnel_next] =
        sign_in_at("http://panel.test:" + std::to_string(node.port()), files.file("tunnel-cookies"));
    EXPECT_EQ(tunnel_next, "200") << tunnel_cookie;
    // The stranger kept failing all along, and was refused past its own tries.
    const long refused_by_now = refused();
    EXPECT_TRUE(NodeInstance::wait_until([&] { return refused() > refused_by_now; }, 180s)) << typing.output();
    EXPECT_TRUE(typing.running()) << typing.output();
    for (const std::string& status : lines_of(typing.output())) EXPECT_TRUE(status == "401" || status == "429") << status;
    EXPECT_EQ(node.rows("SELECT network FROM admin_sign_in_networks;"), nlohmann::json::array())
        << "no client behind a proxy without the key becomes known";

    // The local account: as many tries as one client, however many it names.
    constexpr int kTries = 40;
    const auto claiming = testing::as_stranger(
        ns, "port, username, tries = " + std::to_string(node.port()) + ", " + nlohmann::json(username).dump() + ", " +
                std::to_string(kTries) + "\n" + std::string(kLocalAccountClaimingAddresses));
    ASSERT_TRUE(NodeInstance::wait_until([&] { return testing::contains(claiming->output(), "done\n"); }, 300s))
        << claiming->output();
    std::vector<std::string> answers = lines_of(claiming->output());
    answers.pop_back();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kTries)) << claiming->output();
    // One client's five free failures; then it waits, however many addresses it names.
    EXPECT_EQ(std::ranges::count(answers, "401"), 5) << claiming->output();
    EXPECT_EQ(std::ranges::count(answers, "429"), kTries - 5) << claiming->output();

    // The panel says which line the block lacks, in both languages.
    const std::string line = "include " + node.data_dir() + "/nginx_proxy_key.conf;";
    for (const std::string language : {"en", "fa"}) {
        const auto [status, page] = get("/admin/panel-settings?lang=" + language, session);
        EXPECT_EQ(status, 200);
        EXPECT_TRUE(testing::contains(page, "<code class=\"proxy-key-line\" dir=\"ltr\">" + line + "</code>"))
            << language;
    }
    typing.stop();
}

}  // namespace
}  // namespace castellavor
