#pragma once

#include "util/concurrency_gate.hpp"
#include "util/heap_release.hpp"

#include <thread>

namespace castellavor {

// Where password checks wait their turn. Each Argon2 check holds 19 MiB, so a lane lets no more
// run at once than the machine has cores, and their memory goes back to the system once a burst
// is over. Clients with recent failures have a lane of their own: a sign-in from any other
// address never waits behind theirs, however many of them fail at once.
struct PasswordCheckLanes {
    ConcurrencyGate clean{std::thread::hardware_concurrency(), release_free_heap_memory};
    ConcurrencyGate after_failures{std::thread::hardware_concurrency(), release_free_heap_memory};

    ConcurrencyGate& lane(bool failed_recently) { return failed_recently ? after_failures : clean; }
};

}  // namespace castellavor
