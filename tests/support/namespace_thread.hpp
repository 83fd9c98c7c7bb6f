#pragma once

#include "support/test_support.hpp"

#include <functional>

namespace castellavor::testing {

// Runs `work` on a thread of its own that has joined the namespace's network: the sockets it
// opens and every program it starts live there, while the rest of the test process stays in
// the host's namespace. Lets in-process code talk to peers on a namespace's addresses.
void run_in_namespace(const NetworkNamespace& ns, const std::function<void()>& work);

}  // namespace castellavor::testing
