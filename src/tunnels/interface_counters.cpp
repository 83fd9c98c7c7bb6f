/*
 * Reads single values and packet statistics from the kernel's interface files, and keeps the last
 * packet counts of a check in the shared persisted state. read_interface_counters builds on
 * parse_counter_file, which builds on read_trimmed_file, and an error at any level is passed up.
 * record_tunnel_counters is separate from the reading: it swaps samples under the state's lock.
 */
#include "tunnels/interface_counters.hpp"

#include "tunnels/tunnel_process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace castellavor {

Result<std::string> read_trimmed_file(const std::string& path) {
    auto bytes = read_file(path);
    if (!bytes) return fail(path + ": " + bytes.error());
    if (!is_valid_utf8(*bytes)) return fail(path + ": stream did not contain valid UTF-8");
    // Trimming drops the newline that ends a sysfs value, which would otherwise spoil number
    // parsing and state comparison.
    return std::string(trim(*bytes));
}

Result<uint64_t> parse_counter_file(const std::string& path) {
    auto text = read_trimmed_file(path);
    if (!text) return fail(text.error());
    auto value = parse_unsigned_text<uint64_t>(*text);
    if (!value) return fail("failed to parse counter value: " + value.error());
    return *value;
}

Result<InterfaceCounters> read_interface_counters(std::string_view net_class_dir, std::string_view interface) {
    auto directory = interface_sys_path(std::string(net_class_dir), interface);
    if (!directory) return fail(directory.error());
    const std::string statistics = join_path(*directory, "statistics");
    InterfaceCounters counters;
    // Pairs each file name with the field it fills. The pointers refer to the local counters
    // object, so a failed read returns the error and no half-filled result gets out.
    const std::pair<const char*, uint64_t*> files[] = {{"rx_packets", &counters.rx_packets},
                                                       {"tx_packets", &counters.tx_packets},
                                                       {"rx_bytes", &counters.rx_bytes},
                                                       {"tx_bytes", &counters.tx_bytes}};
    for (const auto& [name, slot] : files) {
        auto value = parse_counter_file(join_path(statistics, name));
        if (!value) return fail(value.error());
        *slot = *value;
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
    // The old sample is copied out because the next statement overwrites it. It stays empty on a
    // check's first probe, which callers must tell apart from a sample of zeros.
    if (auto found = memory.find(check_id); found != memory.end()) previous = found->second;
    // Byte counts are not remembered, so deltas between probes exist for packets only.
    memory[check_id] = TunnelCounterState{counters.rx_packets, counters.tx_packets, observed_at_unix};
    return previous;
}

}  // namespace castellavor
