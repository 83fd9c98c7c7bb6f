/*
 * Runs the system's ping for a single echo request and turns its exit status and text into an
 * outcome. The arguments are built and checked first, so a refused target or interface never
 * starts a process. Success is judged by the run alone: a round-trip time that is missing or
 * unreadable only leaves the latency empty.
 */
#include "probes/ping_probe.hpp"

#include "util/international_names.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace castellavor {
namespace {

constexpr std::size_t kOutputChars = 220;

// Rounds to whole milliseconds: "time=12.6 ms" gives 13 and "time=0.045 ms" gives 0, which is a
// reading, unlike the empty result.
std::optional<uint64_t> read_round_trip(std::string_view output) {
    const std::size_t marker = output.find("time=");
    if (marker == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(marker + 5);
    std::size_t end = rest.find(" ms");
    // Without " ms" the number ends at the next space, and with neither it runs to the end of the
    // text.
    if (end == std::string_view::npos) end = rest.find(' ');
    const std::string_view piece = trim(rest.substr(0, end));
    double value = 0;
    const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The number must fill the whole piece, so "12x" is rejected instead of read as 12.
    if (piece.empty() || error != std::errc() || stop != piece.data() + piece.size()) return std::nullopt;
    const double rounded = std::round(value);
    if (std::isnan(rounded) || rounded <= 0) return 0;
    // Converting a double outside the range of the integer type is undefined, so large values are
    // clamped before the cast.
    if (rounded >= static_cast<double>(std::numeric_limits<uint64_t>::max())) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rounded);
}

}  // namespace

Result<ArgList> ping_arguments(const std::string& target, IpVersion ip_version, uint64_t timeout_ms,
                               const std::optional<std::string>& interface_or_source) {
    // ping takes no "--": a leading dash in a stored target would become an option.
    if (target.starts_with("-")) return fail("ping failed: invalid target " + target);
    if (interface_or_source && interface_or_source->starts_with("-"))
        return fail("ping failed: invalid interface " + *interface_or_source);
    if (host_reads_as_number(target))
        return fail("ping failed: invalid target " + target + ": it reads as a number, which ping takes for another "
                    "address");
    // ping converts an internationalised name only under a UTF-8 locale, which the service may lack.
    const Result<std::string> ascii_target = ascii_host_name(target);
    if (!ascii_target) return fail("ping failed: invalid target " + target + ": " + ascii_target.error());
    // The wait is passed in whole seconds, rounded up and at least one: 1500 gives 2 and 0 gives
    // 1. Dividing before adding keeps a huge timeout from overflowing.
    const uint64_t seconds = std::max<uint64_t>(1, timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0));
    ArgList args{"-n", "-c", "1", "-W", std::to_string(seconds)};
    // For another version neither flag is added, and ping picks the address family itself.
    if (ip_version == IpVersion::ipv4) args.push_back("-4");
    if (ip_version == IpVersion::ipv6) args.push_back("-6");
    if (interface_or_source) {
        args.push_back("-I");
        args.push_back(*interface_or_source);
    }
    args.push_back(*ascii_target);
    return args;
}

Result<PingOutcome> read_ping_run(const ProcessOutcome& run) {
    const std::string output = run.combined_output();
    if (!run.succeeded())
        return fail("ping failed: " + truncate_chars(first_nonblank_line_or_text(output), kOutputChars));
    return PingOutcome{read_round_trip(output), truncate_chars(output, kOutputChars)};
}

Result<PingOutcome> ping_target_once(const std::string& target, IpVersion ip_version, uint64_t timeout_ms,
                                     const std::optional<std::string>& interface_or_source) {
    auto args = ping_arguments(target, ip_version, timeout_ms, interface_or_source);
    if (!args) return fail(args.error());
    auto run = run_process(ProcessRequest{"ping", std::move(*args), std::nullopt, {}});
    if (!run) return fail("failed to run ping: " + start_failure_cause("ping", run.error()));
    return read_ping_run(*run);
}

}  // namespace castellavor
