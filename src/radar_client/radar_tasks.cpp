/*
 * Runs one radar task with ping or curl and turns what the program printed into a record.
 * run_radar_task picks the runner by the lower-cased type; the runner has checked_address resolve
 * and judge the host, then starts the probe pinned to the address it got back. What goes wrong
 * with the target or the measurement ends up in the record's error text, while a program that
 * cannot start, or curl output without its marker, is returned as an error instead.
 * write_radar_check_report turns the finished record into JSON. No state is carried from one task
 * to the next.
 */
#include "radar_client/radar_tasks.hpp"

#include "model/json_record.hpp"
#include "network_controls/host_addresses.hpp"
#include "probes/curl_output.hpp"
#include "util/clock.hpp"
#include "util/decimal_text.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/text_split.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

namespace castellavor {
namespace {

// radar_https_arguments puts this into curl's write-out and run_https searches the output for it,
// so both must keep using the one constant.
constexpr std::string_view kStatusMarker = "__VANTOREL_Radar_STATUS__:";
// Serves both as ping's count and as the attempts in the report, which keeps the two in step.
constexpr uint32_t kPingAttempts = 4;
constexpr std::size_t kRadarTextChars = 240;
// What an HTTPS task keeps of the answer: the start (error lines) and the end (the marker).
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

constexpr std::string_view kRefusedPrefix = "radar task target refused: ";
constexpr std::string_view kOutOfTime = "the radar turn ran out of time";

// "2024-05-01T12:00:00Z", or the plain seconds when the time cannot be written so. Worked out
// here rather than by `date`: a list of thousands of tasks must not start a program for each,
// least of all for those past the turn's budget, which start nothing at all.
std::string test_time_text(uint64_t now) {
    const auto seconds = static_cast<std::time_t>(now);
    std::tm parts{};
    char text[32];
    // gmtime_r gives null when the year does not fit, and strftime gives 0 when the text does not
    // fit. The usual text has 20 characters and a terminator, well within the 32 bytes.
    if (::gmtime_r(&seconds, &parts) && std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) > 0) return text;
    return std::to_string(now);
}

// Success stays false and the optional measurements stay empty, so a runner that returns early
// only has to set the error to give a proper failed record.
RadarCheckReport report_for(const RadarStatusCheck& check, std::string type, std::string tested_at) {
    RadarCheckReport report;
    report.code = check.code;
    report.type = std::move(type);
    report.target = check.target;
    report.tested_at = std::move(tested_at);
    return report;
}

// The route query's share of what is left of the turn: a stalled `ip` must not outlast it.
std::chrono::milliseconds route_query_limit(const RadarTaskLimits& limits) {
    // A run limit of zero means no limit, so it must not reach std::min, which would take it as
    // the shortest time of all.
    if (limits.run_limit.count() <= 0) return kRouteQueryTimeLimit;
    return std::min(kRouteQueryTimeLimit, limits.run_limit);
}

// Where a probe may go: the checked address to pin it to, or the record's error (a name that
// does not resolve is the probe's failure, under its prefix). The name is looked up here once:
// the probe gets the address, so no later answer of a resolver can lead it anywhere else.
Result<std::string> checked_address(const std::string& host, const RadarTaskLimits& limits,
                                    std::string_view failure_prefix) {
    auto addresses = resolve_host_addresses(host);
    if (!addresses) return fail(std::string(failure_prefix) + "could not resolve " + host + ": " + addresses.error());
    // Every address the name has is judged: a probe must not reach this host by any of them, and
    // the kernel knows more of them than the addresses listed (a prefix held on "lo", a local route).
    for (const std::string& address : *addresses) {
        // Comes before the route query because it only compares bytes, so an address refused here
        // costs no query.
        if (auto refusal = radar_task_address_refusal(address, limits.own_addresses))
            return fail(std::string(kRefusedPrefix) + *refusal);
        auto delivery = kernel_delivery(address, {}, route_query_limit(limits));
        // An unanswered route query counts as a refusal: without the answer nothing shows that the
        // address lies outside this node.
        if (!delivery)
            return fail(std::string(kRefusedPrefix) + "could not tell whether " + address +
                        " reaches this node itself: " + delivery.error());
        if (reaches_this_host(*delivery))
            return fail(std::string(kRefusedPrefix) + address + " is delivered to this node itself by a local route");
    }
    // Reached only when every address passed. A name with one public and one loopback address is
    // refused as a whole, though its first address alone would have passed.
    return addresses->front();
}

Result<ProcessOutcome> run_probe(const ProcessRequest& request, const RadarTaskLimits& limits,
                                 const std::function<bool(std::string_view)>& on_stdout = nullptr) {
    return run_process_watched(request, on_stdout, WatchLimits{limits.run_limit, kKeptOutputBytes});
}

Result<RadarCheckReport> run_icmp(const RadarStatusCheck& check, uint64_t timeout, const RadarTaskLimits& limits,
                                  RadarCheckReport report) {
    // ping is given the address found here, while the report keeps the target as the task named
    // it.
    auto address = checked_address(check.target, limits, "ping failed: ");
    if (!address) {
        report.error = std::move(address.error());
        return report;
    }
    auto run = run_probe(ProcessRequest{"ping", radar_ping_arguments(*address, timeout), std::nullopt, {}}, limits);
    if (!run) return fail("failed to execute ping for radar icmp check: " + start_failure_cause("ping", run.error()));
    const std::string output = run->combined_output();
    // Read before success is looked at, because a failed run has figures too. When no reply comes,
    // ping exits with a failure but still prints "100% packet loss"; the record then holds 100 for
    // the loss and no average, since there is no round-trip line.
    report.packet_loss_percent = parse_ping_packet_loss(output);
    report.avg_rtt_ms = parse_ping_average_rtt(output);
    report.success = run->succeeded();
    if (run->timed_out) report.error = "ping failed: " + std::string(kOutOfTime);
    else if (!report.success) report.error = "ping failed: " + truncate_radar_text(first_nonblank_line_or_text(output));
    // Set for any ping that was started, even a failed one. A refused or unresolved target
    // returned earlier and leaves attempts out of the JSON.
    report.attempts = kPingAttempts;
    return report;
}

Result<RadarCheckReport> run_https(const RadarStatusCheck& check, uint64_t timeout, const RadarTaskLimits& limits,
                                   RadarCheckReport report) {
    // Stays empty when the URL does not begin with "https:". The config then has no connect-to
    // line, and curl's "--proto =https" option keeps it from using another protocol.
    std::string pinned;
    if (const auto host = radar_https_target_host(check.target)) {
        auto address = checked_address(*host, limits, "https request failed: ");
        if (!address) {
            report.error = std::move(address.error());
            return report;
        }
        pinned = std::move(*address);
    }
    BoundedOutput kept(kKeptOutputBytes, kKeptOutputBytes);
    auto run = run_probe(curl_process_request(radar_https_arguments(timeout), radar_https_config(check.target, pinned)),
                         limits,
                         [&](std::string_view piece) {
                             kept.append(piece);
                             return true;
                         });
    if (!run) return fail("failed to execute curl for radar https check: " + start_failure_cause("curl", run.error()));
    // Running out of time is a result of this task, so it gives a failed record and the remaining
    // tasks can go on. It is tested before the marker, which a curl ended early may never have
    // written.
    if (run->timed_out) {
        report.error = "https request failed: " + std::string(kOutOfTime);
        return report;
    }
    // The callback collected standard output piece by piece, so it is put back into the outcome
    // here. combined_output below then works on the kept start and end.
    run->stdout_bytes = kept.head() + kept.tail();
    if (!run->succeeded()) {
        // curl writes its status line even when it fails; the reason is what it said after it.
        const std::size_t written_out = run->stdout_bytes.rfind("\n" + std::string(kStatusMarker));
        if (written_out != std::string::npos) run->stdout_bytes.erase(written_out);
        report.error = "https request failed: " + truncate_radar_text(first_nonblank_line_or_text(run->combined_output()));
        return report;
    }
    const std::string output = run->combined_output();
    const std::size_t marker = output.rfind(kStatusMarker);
    if (marker == std::string::npos) return fail("curl output did not include a radar status marker");
    // For "200:0.153" the status is 200 and the seconds text is "0.153", which becomes 153 ms.
    const std::string_view after = trim(std::string_view(output).substr(marker + kStatusMarker.size()));
    // "<status>:<seconds>", any further ":" pieces ignored.
    const std::size_t colon = after.find(':');
    std::string_view seconds_text = colon == std::string_view::npos ? "0" : after.substr(colon + 1);
    seconds_text = seconds_text.substr(0, seconds_text.find(':'));
    uint16_t status = 0;
    // Text that is no number, or one too large for 16 bits, becomes status 0. That lies outside
    // 200 to 399, so the task is reported as failed.
    if (!parse_unsigned_decimal(trim(after.substr(0, colon)), status)) status = 0;
    const double millis = parse_decimal_float(seconds_text).value_or(0) * 1000;
    report.http_status = status;
    // JSON has no way to write infinity or NaN, so these become 0, as do negative times.
    report.response_time_ms = std::isfinite(millis) && millis > 0 ? millis : 0.0;
    // Redirects count as success: curl is not told to follow them, so a 301 is the final answer of
    // the host that was checked.
    report.success = status >= 200 && status <= 399;
    if (!report.success) report.error = "unexpected http status: " + std::to_string(status);
    return report;
}

// The four bytes of an IPv4 address, also of one mapped into IPv6.
std::optional<std::array<uint8_t, 4>> ipv4_bytes(const std::array<uint8_t, 16>& v6) {
    // A mapped address has ten zero bytes, then two of 0xFF, then the four IPv4 bytes.
    const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](uint8_t b) { return b == 0; }) && v6[10] == 0xFF &&
                        v6[11] == 0xFF;
    if (!mapped) return std::nullopt;
    return std::array<uint8_t, 4>{v6[12], v6[13], v6[14], v6[15]};
}

// An address as sixteen bytes, IPv4 mapped into IPv6, so both families compare alike.
std::optional<std::array<uint8_t, 16>> address_bytes(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string address(text);
    std::array<uint8_t, 16> bytes{};
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), v6.s6_addr, 16);
        return bytes;
    }
    return std::nullopt;
}

template <class T>
void write_member(JsonWriter& writer, std::string_view name, const T& value) {
    writer.key(name);
    JsonCodec<T>::write(writer, value);
}

// Left out entirely when there is no value, never written as null.
template <class T>
void write_member_if_present(JsonWriter& writer, std::string_view name, const std::optional<T>& value) {
    if (value) write_member(writer, name, *value);
}

}  // namespace

// Anything unusable, such as a missing member, a string, 5.0 or a negative number, leaves the
// default in place and is not reported as an error.
uint64_t radar_task_timeout_secs(const nlohmann::json& details, uint64_t cap) {
    uint64_t timeout = kRadarDefaultTaskTimeoutSecs;
    if (details.is_object()) {
        const auto member = details.find("timeout_seconds");
        // The JSON parser stores whole numbers without a sign as unsigned. The signed branch takes
        // values that were put in as signed integers, and lets them through only from zero up, so
        // the cast cannot wrap.
        if (member != details.end() && member->is_number_unsigned()) timeout = member->get<uint64_t>();
        else if (member != details.end() && member->is_number_integer() && member->get<int64_t>() >= 0)
            timeout = static_cast<uint64_t>(member->get<int64_t>());
    }
    // With a cap of 60, 0 becomes 1, 15 stays and 300 becomes 60. The cap itself is raised to at
    // least 1 because std::clamp is undefined when its upper bound lies below the lower one.
    return std::clamp<uint64_t>(timeout, 1, std::max<uint64_t>(cap, 1));
}

ArgList radar_ping_arguments(const std::string& target, uint64_t timeout_secs) {
    // The wait for a reply is never below 4 seconds, so a task time-out of 1 still gives "-W 4".
    // "-n" avoids name lookups for the output, and "--" keeps a target that begins with "-" from
    // being read as an option.
    return {"-n", "-c", std::to_string(kPingAttempts), "-W", std::to_string(std::max<uint64_t>(timeout_secs, 4)), "--",
            target};
}

ArgList radar_https_arguments(uint64_t timeout_secs) {
    // curl takes a maximum time of 0 as no limit at all, so at least 1 is passed.
    const std::string seconds = std::to_string(std::max<uint64_t>(timeout_secs, 1));
    // The write-out begins with a line feed so that the marker starts a line of its own even when
    // the body does not end with one. The two proxy options override proxy settings from the
    // environment; through a proxy, the connection would no longer go straight to the pinned
    // address.
    return {"--silent", "--show-error", "--connect-timeout", seconds, "--max-time", seconds, "--request", "GET",
            "--output", "-", "--write-out", "\n" + std::string(kStatusMarker) + "%{http_code}:%{time_total}",
            "--proto", "=https", "--proto-redir", "=https", "--proxy", "", "--noproxy", "*"};
}

// connect-to changes only where the connection goes. The Host header and the name checked in the
// certificate still come from the URL, so pinning does not break name-based hosting.
std::string radar_https_config(const std::string& target, const std::string& pinned_address) {
    std::string config;
    if (!pinned_address.empty()) {
        // Any host and port of the URL, to the checked address and the URL's own port.
        config += curl_config_line("connect-to", "::" + bracketed_host(pinned_address) + ":");
    }
    return config + curl_config_line("url", target);
}

std::optional<std::string> radar_task_address_refusal(std::string_view address,
                                                      const std::vector<std::string>& own_addresses) {
    const auto bytes = address_bytes(address);
    if (!bytes) return std::string(address) + " is not an IP address";
    const std::string named(address);
    if (const auto v4 = ipv4_bytes(*bytes)) {
        if ((*v4)[0] == 127) return named + " is a loopback address";
        if ((*v4)[0] == 0) return named + " is an unspecified address";
        if ((*v4)[0] == 169 && (*v4)[1] == 254) return named + " is a link-local address";
    } else {
        const std::array<uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (*bytes == loopback) return named + " is a loopback address";
        if (*bytes == std::array<uint8_t, 16>{}) return named + " is an unspecified address";
        // The prefix is ten bits long: a first byte of FE and a second one from 80 to BF, whose
        // top two bits are 10.
        if ((*bytes)[0] == 0xFE && ((*bytes)[1] & 0xC0) == 0x80) return named + " is a link-local address";
    }
    // This host is among those that take a multicast or broadcast, and answers its own echo.
    switch (no_host_address_kind(address)) {
        case NoHostAddress::multicast: return named + " is a multicast address";
        case NoHostAddress::limited_broadcast: return named + " is a broadcast address";
        default: break;
    }
    // Compared as bytes, so two spellings of one IPv6 address match. An entry that is no address
    // parses to nothing and can never equal the parsed address.
    for (const std::string& own : own_addresses)
        if (address_bytes(own) == bytes) return named + " is one of this node's own addresses";
    return std::nullopt;
}

// The host found here is the one that gets resolved and judged, so the parts must be cut where
// curl cuts them. A URL with nothing after the scheme gives an empty string, not nothing, and so
// still goes through checked_address.
std::optional<std::string> radar_https_target_host(std::string_view url) {
    url = trim(url);
    constexpr std::string_view kScheme = "https:";
    // The length is tested first so that a short text is never compared as if it were a whole
    // scheme.
    if (url.size() < kScheme.size() || to_lower_ascii(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
    url.remove_prefix(kScheme.size());
    while (url.starts_with('/') || url.starts_with('\\')) url.remove_prefix(1);
    std::string_view authority = url.substr(0, url.find_first_of("/\\?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // "[::1]:443" gives "::1", the colons inside being part of the address. Without a closing
    // bracket the whole rest is taken.
    if (authority.starts_with('[')) return std::string(authority.substr(1, authority.find(']') - 1));
    return std::string(authority.substr(0, authority.find(':')));
}

// In "4 packets transmitted, 4 received, 0% packet loss, time 3004ms" the third piece between
// commas ends as wanted, and its "0" is the result. A piece whose number cannot be read is passed
// over and the search goes on.
std::optional<double> parse_ping_packet_loss(std::string_view output) {
    constexpr std::string_view kEnding = "% packet loss";
    for (std::string_view line : split_lines(output)) {
        if (line.find("packet loss") == std::string_view::npos) continue;
        while (true) {
            const std::size_t comma = line.find(',');
            const std::string_view piece = trim(line.substr(0, comma));
            if (piece.ends_with(kEnding))
                if (auto value = parse_decimal_float(piece.substr(0, piece.size() - kEnding.size()))) return value;
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return std::nullopt;
}

// "rtt min/avg/max/mdev = 10.1/12.5/15.0/1.2 ms" gives 12.5: the part after the equals sign,
// between its first two slashes. The first line with the heading decides, so if it has no values,
// later lines are not tried.
std::optional<double> parse_ping_average_rtt(std::string_view output) {
    for (std::string_view line : split_lines(output)) {
        if (line.find("min/avg/max") == std::string_view::npos) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        std::string_view values = line.substr(equals + 1);
        values = trim(values.substr(0, values.find('=')));
        const std::size_t first_slash = values.find('/');
        if (first_slash == std::string_view::npos) return std::nullopt;
        const std::string_view rest = values.substr(first_slash + 1);
        return parse_decimal_float(rest.substr(0, rest.find('/')));
    }
    return std::nullopt;
}

std::string truncate_radar_text(std::string_view text) { return truncate_chars(text, kRadarTextChars); }

Result<RadarCheckReport> run_radar_task(const RadarStatusCheck& check, const RadarTaskLimits& limits) {
    // Taken before the probe starts, so tested_at is when the test began and does not shift with
    // its length.
    const std::string tested_at = test_time_text(unix_now());
    const std::string type = to_lower_ascii(check.type);
    const uint64_t timeout = radar_task_timeout_secs(check.details, limits.timeout_cap_secs);
    // A supported type is reported in the task's own spelling, so "ICMP" stays "ICMP"; only the
    // choice of runner ignores case. An unsupported type is reported in lower case.
    if (type == "icmp") return run_icmp(check, timeout, limits, report_for(check, check.type, tested_at));
    if (type == "https") return run_https(check, timeout, limits, report_for(check, check.type, tested_at));
    // Returned as a failed record, so one task of an unknown type does not end the cycle for the
    // others.
    RadarCheckReport report = report_for(check, type, tested_at);
    report.error = "unsupported radar check type: " + type;
    return report;
}

// Starts no program and resolves nothing, so it costs next to nothing however many tasks are left
// over. Here tested_at is the moment the record was made.
RadarCheckReport unrun_radar_task(const RadarStatusCheck& check, std::string reason) {
    RadarCheckReport report = report_for(check, check.type, test_time_text(unix_now()));
    report.error = std::move(reason);
    return report;
}

void write_radar_check_report(JsonWriter& writer, const RadarCheckReport& report) {
    writer.begin_object();
    write_member(writer, "code", report.code);
    write_member(writer, "type", report.type);
    write_member(writer, "target", report.target);
    write_member(writer, "success", report.success);
    // Each kind of task fills only its own measurements: response time and status come from HTTPS,
    // the average, loss and attempts from ICMP. The others are left out, so a reader can tell "not
    // measured" from zero.
    write_member_if_present(writer, "response_time_ms", report.response_time_ms);
    write_member_if_present(writer, "http_status", report.http_status);
    if (!report.error.empty()) write_member(writer, "error", report.error);
    write_member(writer, "tested_at", report.tested_at);
    write_member_if_present(writer, "avg_rtt_ms", report.avg_rtt_ms);
    write_member_if_present(writer, "packet_loss_percent", report.packet_loss_percent);
    write_member_if_present(writer, "attempts", report.attempts);
    writer.end_object();
}

}  // namespace castellavor
