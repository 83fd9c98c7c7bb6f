/*
 * Puts a directory of small shell wrappers first on PATH and tells the script behind them, through
 * environment variables, where its link directory, call log and rules are. Test and script share
 * nothing but these files: add_rule rewrites the rules, while calls and commands read the log
 * back. Create the object before the code under test starts a command, and set up links before the
 * calls that are to be checked, because add_link empties the log. PATH belongs to the whole
 * process, so the change reaches code that knows nothing of this class.
 */
#pragma once

// The stand-in `ip` (and optionally `wg`) first on PATH for one test: it records every call and
// answers as a kernel with the tunnel link types this machine lacks (fake_ip.py).

#include "support/scoped_environment.hpp"
#include "support/test_support.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace castellavor::testing {

// One logged call. An unset stdin_text means that no input was recorded, which differs from input
// that was empty.
struct FakeCall {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    // Joins with single blanks and no quoting, so an argument that contains a blank looks like
    // two. Compare args where that matters.
    std::string joined() const {
        std::string text = program;
        for (const auto& arg : args) text += " " + arg;
        return text;
    }
};

class FakeIp {
public:
    explicit FakeIp(bool fake_wg = false) {
        const std::string bin = dir_.file("bin");
        ensure_dir(bin).value();
        ensure_dir(sysroot()).value();
        std::string real = "/usr/sbin/ip";
        // The real program is searched for at fixed paths, not through PATH, where the wrapper
        // would later find itself.
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (::access(candidate, X_OK) == 0) {
                real = candidate;
                break;
            }
        const std::string script = test_source_dir() + "/tunnels/fake_ip.py";
        // The word after the script path tells the script which program it plays, and "$@" passes
        // each argument on unsplit.
        write_wrapper(bin + "/ip", "exec " + kSystemPython + " " + script + " ip \"$@\"\n");
        // Without fake_wg no wrapper is written, so wg is looked up in the rest of PATH.
        if (fake_wg) write_wrapper(bin + "/wg", "exec " + kSystemPython + " " + script + " wg \"$@\"\n");
        // add_rule parses this file and appends to it, so it must hold an array from the start.
        write_text_file(rules_path(), "[]");
        const char* path = std::getenv("PATH");
        environment_.set("PATH", bin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
        environment_.set("FAKE_IP_REAL", real);
        environment_.set("FAKE_IP_SYSROOT", sysroot());
        environment_.set("FAKE_IP_LOG", dir_.file("calls.jsonl"));
        environment_.set("FAKE_IP_RULES", rules_path());
        // The namespace of the test process's main thread: the host's, which the stand-in never reaches.
        struct stat host_ns {};
        ::stat(("/proc/" + std::to_string(::getpid()) + "/ns/net").c_str(), &host_ns);
        // The inode number identifies a namespace: processes in the same one see the same number.
        environment_.set("FAKE_IP_HOST_NS", std::to_string(host_ns.st_ino));
    }
    // One object owns one temporary directory and one set of environment changes, so it must not
    // be copied.
    FakeIp(const FakeIp&) = delete;
    FakeIp& operator=(const FakeIp&) = delete;

    std::string sysroot() const { return dir_.file("sys-class-net"); }
    const TempDir& dir() const { return dir_; }

    // Paths of this test: the fake sysfs root and private directories.
    TunnelHost host() const {
        // The values are positional and must follow the field order of TunnelHost. The key label
        // path is only named here; the file exists once a test writes it.
        return TunnelHost{sysroot(), dir_.file("wireguard"), dir_.file("esp_key_label"), dir_.file("logs")};
    }

    void add_rule(const std::string& match, int code, const std::string& out, const std::string& err,
                  const std::string& create = "", int times = -1) {
        // Reads the whole list, appends and writes it back, so rules keep the order in which they
        // were added.
        auto rules = nlohmann::json::parse(read_text_file(rules_path()));
        rules.push_back({{"match", match}, {"code", code}, {"stdout", out}, {"stderr", err}, {"create", create},
                         {"times", times}});
        write_text_file(rules_path(), rules.dump());
    }

    // A link the fake kernel already has, through its own `ip` (so its state file agrees); with an
    // alias, as a node gives the links it creates.
    void add_link(const std::string& name, const std::string& type, std::optional<uint32_t> if_id = std::nullopt,
                  const std::optional<std::string>& alias = std::nullopt) {
        // For example, add_link("xfrm1", "xfrm", 0x20) runs "ip link add name xfrm1 type xfrm
        // if_id 32".
        std::vector<std::string> args{"link", "add", "name", name, "type", type};
        if (if_id) args.insert(args.end(), {"if_id", std::to_string(*if_id)});
        EXPECT_TRUE(run_checked("ip", args).succeeded());
        if (alias) {
            EXPECT_TRUE(run_checked("ip", {"link", "set", "dev", name, "alias", *alias}).succeeded());
        }
        // Keeps setup out of the log, and also drops whatever was logged before.
        clear_calls();
    }

    void write_counter(const std::string& name, const std::string& counter, const std::string& value) {
        write_text_file(sysroot() + "/" + name + "/statistics/" + counter, value);
    }

    // Reads the log from the start, one JSON object per line, oldest call first. Each use parses
    // the file again, so a kept result does not grow with later calls.
    std::vector<FakeCall> calls() const {
        std::vector<FakeCall> list;
        std::istringstream lines(read_text_file(dir_.file("calls.jsonl")));
        for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line);
            FakeCall call{entry.at("program"), entry.at("args").get<std::vector<std::string>>(), std::nullopt};
            if (!entry.at("stdin").is_null()) call.stdin_text = entry.at("stdin").get<std::string>();
            list.push_back(std::move(call));
        }
        return list;
    }

    // Every call as "ip a b c" (batch input not included).
    std::vector<std::string> commands() const {
        std::vector<std::string> list;
        for (const auto& call : calls()) list.push_back(call.joined());
        return list;
    }

    // Only the log is emptied; rules and links stay.
    void clear_calls() const { write_text_file(dir_.file("calls.jsonl"), ""); }

private:
    std::string rules_path() const { return dir_.file("rules.json"); }
    // A PATH lookup needs the execute bit, so the mode is set once the file exists.
    static void write_wrapper(const std::string& path, const std::string& body) {
        write_text_file(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }

    // Members are destroyed in reverse order, so environment_ goes before the directory its
    // variables point to.
    TempDir dir_;
    ScopedEnvironment environment_;
};

// Compares the whole command including the program name; a matching beginning is not enough.
inline bool has_command(const std::vector<std::string>& commands, const std::string& wanted) {
    for (const auto& command : commands)
        if (command == wanted) return true;
    return false;
}

}  // namespace castellavor::testing
