#include "tunnels/interface_counters.hpp"

#include "tunnels/tunnel_process.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

#include <limits>

namespace castellavor {
namespace {

// Digit by digit, so the first fault met decides between the two reasons.
std::string counter_parse_failure(std::string_view text) {
    const std::string prefix = "failed to parse counter value: ";
    if (text.empty()) return prefix + "cannot parse integer from empty string";
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) return prefix + "invalid digit found in string";
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return prefix + "invalid digit found in string";
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return prefix + "number too large to fit in target type";
        value = value * 10 + digit;
    }
    return {};
}

}  // namespace

Result<std::string> read_trimmed_file(const std::string& path) {
    auto contents = read_file(path);
    if (!contents) return fail(path + ": " + contents.error());
    if (!is_valid_utf8(*contents)) return fail(path + ": stream did not contain valid UTF-8");
    return std::string(trim(*contents));
}

Result<uint64_t> parse_counter_file(const std::string& path) {
    auto text = read_trimmed_file(path);
    if (!text) return fail(text.error());
    uint64_t value = 0;
    if (!parse_unsigned_decimal(*text, value)) return fail(counter_parse_failure(*text));
    return value;
}

Result<InterfaceCounters> read_interface_counters(const std::string& sys_class_net, const std::string& interface) {
    auto directory = interface_sys_path(sys_class_net, interface);
    if (!directory) return fail(directory.error());
    const std::string statistics = join_path(*directory, "statistics");
    InterfaceCounters counters;
    for (auto [name, field] : {std::pair{"rx_packets", &InterfaceCounters::rx_packets},
                               std::pair{"tx_packets", &InterfaceCounters::tx_packets},
                               std::pair{"rx_bytes", &InterfaceCounters::rx_bytes},
                               std::pair{"tx_bytes", &InterfaceCounters::tx_bytes}}) {
        auto value = parse_counter_file(join_path(statistics, name));
        if (!value) return fail(value.error());
        counters.*field = *value;
    }
    return counters;
}

Result<std::optional<TunnelCounterState>> record_tunnel_counters(Guarded<PersistedState>& state,
                                                                 const std::string& check_id,
                                                                 const InterfaceCounters& counters,
                                                                 uint64_t observed_at_unix) {
    auto access = state.lock();
    if (!access) return fail("failed to lock tunnel state");
    auto& memory = (*access)->tunnel_counters;
    std::optional<TunnelCounterState> previous;
    if (auto found = memory.find(check_id); found != memory.end()) previous = found->second;
    memory[check_id] = TunnelCounterState{counters.rx_packets, counters.tx_packets, observed_at_unix};
    return previous;
}

}  // namespace castellavor
