#pragma once

#include "model/check_definition.hpp"
#include "model/check_result.hpp"
#include "model/persisted_state.hpp"
#include "tunnels/tunnel_host.hpp"
#include "util/guarded.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace castellavor {

// The persisted state during one cycle's probe phase, shared by its per-check threads.
using SharedPersistedState = std::shared_ptr<Guarded<PersistedState>>;

// No check runs more often, and no cycle follows another sooner.
inline constexpr uint64_t kMinimumIntervalSecs = 10;

// A check is not due while its last run lies less than its interval (at least 10 s) in the
// past and its last result is still known. A stored run time in the future (the clock was set
// back) makes it due, so an old result is never served as current.
bool check_is_due(const PersistedState& state, const std::string& id, uint64_t interval_secs, uint64_t now);

// Runs the check's probe when it is due and records the result; otherwise returns the last one.
// Tunnel checks find the host's interfaces and files through `host`.
CheckResult run_check(const CheckDefinition& definition, const SharedPersistedState& state, const TunnelHost& host);

// The body of one per-check thread: the definition's position and its result.
std::pair<std::size_t, CheckResult> run_check_worker(const CheckDefinition& definition, std::size_t position,
                                                     SharedPersistedState state, const TunnelHost& host);

CheckResult probe_icmp(const IcmpCheck& check);

}  // namespace castellavor
