#pragma once

// What the diagnostics tests share: a job table with one job in it, tunnel monitors, the
// recorded iperf3 runs, a stand-in iperf3 that plays them back and a stand-in ping.

#include "diagnostics/diagnostics_job.hpp"
#include "model/tunnel_check.hpp"
#include "storage/checks_table.hpp"
#include "http/http_message.hpp"
#include "support/program_stand_ins.hpp"
#include "support/test_support.hpp"
#include "util/text_split.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace castellavor::testing {

inline std::string recording(const std::string& name) {
    return read_text_file(test_source_dir() + "/diagnostics/recordings/" + name);
}

// The recorded --json-stream lines of a real run (start, ten intervals, end).
inline std::vector<std::string> recorded_stream(const std::string& name) {
    std::vector<std::string> lines;
    const std::string text = recording(name);
    for (std::string_view line : split_lines(text)) lines.emplace_back(line);
    return lines;
}

// A request as the listener hands it over: the form of a POST, the query of a GET.
inline HttpRequest make_request(TextMap form, TextMap query = {}) {
    HttpRequest request;
    request.form = std::move(form);
    request.query = std::move(query);
    return request;
}

inline TunnelCheck tunnel_to(std::optional<std::string> inner_probe) {
    TunnelCheck tunnel;
    tunnel.id = "tun";
    tunnel.interface = "gre1";
    tunnel.inner_probe = std::move(inner_probe);
    return tunnel;
}

// A job table holding one fresh job, as the start leaves it.
class JobTable {
public:
    static constexpr const char* kJobId = "diag-tun-0badcafe";

    JobTable() {
        auto table = jobs.lock();
        (**table)[kJobId] = new_diagnostics_job(kJobId, "tun", 1000);
    }
    TunnelDiagnosticsJob job() {
        auto table = jobs.lock();
        return (*table)->at(kJobId);
    }
    DiagnosticsTransfer transfer(bool download) { return download ? job().download : job().upload; }

    // Polls until the job satisfies `ready` (or the time is up); the job as last seen.
    TunnelDiagnosticsJob wait_for(const std::function<bool(const TunnelDiagnosticsJob&)>& ready,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        TunnelDiagnosticsJob seen = job();
        while (!ready(seen) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = job();
        }
        return seen;
    }

    DiagnosticsJobTable jobs{std::string(kDiagnosticsLockPoisoned)};
};

// A stand-in iperf3 first on PATH for the life of the object. Each mode ("server", "stream",
// "report") plays back an object: "lines", "stderr", "exit", "pause" (seconds after each line),
// "gate" ({"before_line": n}: waits for the gate before line n), "flood_stderr"
// (a byte count, or "forever"), "hang"; "refuse_json_stream": true answers like iperf3 3.12.
// A gate's file is the stand-in's own; open_gate() creates it.
class IperfStandIn {
public:
    explicit IperfStandIn(nlohmann::json playback) {
        dir_.add("iperf3", read_text_file(test_source_dir() + "/diagnostics/iperf3_stand_in.py"));
        for (auto& [mode, run] : playback.items())
            if (run.is_object() && run.contains("gate")) run["gate"]["file"] = gate_file();
        write_text_file(dir_.file("playback.json"), playback.dump());
        write_text_file(dir_.file("calls.log"), "");
    }
    // The argument lists it was started with, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> calls;
        const std::string log = read_text_file(dir_.file("calls.log"));
        for (std::string_view line : split_lines(log))
            calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
        return calls;
    }
    std::string gate_file() const { return dir_.file("gate"); }
    const std::string& dir() const { return dir_.dir(); }
    void open_gate() const { write_text_file(gate_file(), ""); }

private:
    StandInDir dir_;
    ScopedEnvironment path_{"PATH", dir_.path_first()};
};

// A stand-in ping: sample n prints reply.<n> and exits with exit.<n> (0 when absent); a held
// sample waits until the test lets it go.
class PingStandIn {
public:
    PingStandIn() {
        dir_.add("ping", "#!/bin/sh\nd=$(dirname \"$0\")\nn=$(( $(cat \"$d/count\" 2>/dev/null || echo 0) + 1 ))\n"
                         "echo $n > \"$d/count\"\nprintf '%s\\n' \"$*\" >> \"$d/calls\"\n"
                         "i=0; while [ -e \"$d/hold.$n\" ] && [ $i -lt 6000 ]; do sleep 0.02; i=$((i+1)); done\n"
                         "cat \"$d/reply.$n\" 2>/dev/null\nexit $(cat \"$d/exit.$n\" 2>/dev/null || echo 0)\n");
    }
    void hold(int sample) { write_text_file(dir_.file("hold." + std::to_string(sample)), ""); }
    void let_go(int sample) { ::unlink(dir_.file("hold." + std::to_string(sample)).c_str()); }
    void answer(int sample, double rtt) {
        write_text_file(dir_.file("reply." + std::to_string(sample)), answer_text(rtt) + "\n");
    }
    static std::string answer_text(double rtt) {
        const std::string time = format_rtt(rtt);
        return "1 packets transmitted, 1 received, 0% packet loss, time 0ms\nrtt min/avg/max/mdev = " + time + "/" +
               time + "/" + time + "/0.000 ms";
    }
    void lose(int sample, const std::string& text, int exit_code) {
        write_text_file(dir_.file("reply." + std::to_string(sample)), text);
        write_text_file(dir_.file("exit." + std::to_string(sample)), std::to_string(exit_code));
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        const std::string log = read_text_file(dir_.file("calls"));
        for (std::string_view line : split_lines(log)) lines.emplace_back(line);
        return lines;
    }
    const StandInDir& dir() const { return dir_; }

private:
    static std::string format_rtt(double rtt) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", rtt);
        return text;
    }
    StandInDir dir_;
    ScopedEnvironment path_{"PATH", dir_.path_first()};
};

inline StoredCheck stored(const std::string& id, const std::string& label, const std::string& kind, const std::string& definition) {
    StoredCheck row;
    row.check_id = id;
    row.label = label;
    row.kind = kind;
    row.check_json = definition;
    row.created_at_unix = 1;
    return row;
}

inline const std::string kTunnelDefinition =
    R"({"kind":"tunnel","id":"tun-a","protocol":"gre","interface":"gre1","inner_probe":"10.9.0.2",)"
    R"("inner_local_cidr":"10.9.0.1/30","ip_version":"ipv4","timeout_ms":2000})";

}  // namespace castellavor::testing
