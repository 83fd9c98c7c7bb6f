#pragma once

// The real binary in its own namespace with a signed-in browser, for the admin form posts.

#include <nlohmann/json.hpp>
#include "util/url_coding.hpp"
#include "support/node_instance.hpp"
#include "support/program_stand_ins.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace castellavor::testing {

struct PostAnswer {
    int status = 0;
    std::string location;
    std::string body;
};

class PanelFormsService : public ::testing::Test {
protected:
    // A python3 without the imaging library comes first on the service's path, as on a machine
    // with a second Python: the image converter must still run the system's own.
    std::vector<std::pair<std::string, std::string>> service_environment() const {
        other_python.add("python3", "#!/bin/sh\nexec " + kSystemPython + " -S \"$@\"\n");
        return {{"CASTELLAVOR_RELEASE_BASE_URL", "http://127.0.0.1:1"},
                {"PATH", other_python.dir() + ":/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin"}};
    }

    void start_node(std::vector<std::pair<std::string, std::string>> extra_env = {}) {
        const nlohmann::json summary = node.init();
        username = summary["username"];
        password = summary["password"];
        auto env = service_environment();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        node.start(std::move(env));
    }

    // A fresh session token of the administrator ("" when the login failed).
    std::string sign_in(const std::string& name, const std::string& secret) {
        TempDir jar;
        const ProcessOutcome outcome = node.curl(
            {"-c", jar.file("cookies"), "--data-urlencode", "username=" + name, "--data-urlencode", "password=" + secret},
            "/admin/login");
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
        const std::string cookies = read_text_file(jar.file("cookies"));
        const std::size_t at = cookies.find("vt_admin_session\t");
        if (at == std::string::npos) return "";
        const std::size_t start = at + 17;
        return cookies.substr(start, cookies.find_first_of("\r\n", start) - start);
    }

    PostAnswer post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& session) {
        TempDir scratch;
        std::vector<std::string> args{"-o", scratch.file("body"), "-w", "%{http_code}\n%{redirect_url}", "-b",
                                      "vt_admin_session=" + session};
        // Large values go through a file so that no argument list carries them.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string file = scratch.file("field" + std::to_string(i));
            write_text_file(file, fields[i].second);
            args.insert(args.end(), {"--data-urlencode", fields[i].first + "@" + file});
        }
        if (fields.empty()) args.insert(args.end(), {"--data", ""});
        const ProcessOutcome outcome = node.curl(args, path);
        EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes << "\nservice said:\n" << node.service_output();
        PostAnswer answer;
        const std::string& text = outcome.stdout_bytes;
        const std::size_t split = text.find('\n');
        answer.status = std::stoi(text.substr(0, split));
        answer.location = text.substr(split + 1);
        answer.body = read_text_file(scratch.file("body"));
        return answer;
    }

    // Status and body of a GET with the session.
    std::pair<int, std::string> get(const std::string& path, const std::string& session) {
        const ProcessOutcome outcome =
            node.curl({"-w", "\n%{http_code}", "-b", "vt_admin_session=" + session}, path);
        const std::string& text = outcome.stdout_bytes;
        const std::size_t split = text.rfind('\n');
        return {std::stoi(text.substr(split + 1)), text.substr(0, split)};
    }

    std::string setting(const std::string& key) {
        const auto rows = node.rows("SELECT value FROM settings WHERE key = '" + key + "';");
        return rows.empty() ? "" : rows[0]["value"].get<std::string>();
    }

    // The flash a redirect carries, decoded (up to the next parameter).
    static std::string flash_of(const std::string& location);

    StandInDir other_python;
    NetworkNamespace ns;
    NodeInstance node{&ns};
    std::string username;
    std::string password;
};

inline std::string PanelFormsService::flash_of(const std::string& location) {
    const std::size_t at = location.find("flash=");
    if (at == std::string::npos) return "";
    const std::size_t end = location.find('&', at);
    return percent_decode(location.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6));
}

}  // namespace castellavor::testing
