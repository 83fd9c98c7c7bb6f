#pragma once

#include "support/test_support.hpp"

#include <functional>
#include <string>

namespace castellavor::testing {

// Runs `work` on a thread of its own that has joined the namespace's network: the sockets it
// opens and every program it starts live there, while the rest of the test process stays in
// the host's namespace. Lets in-process code talk to peers on a namespace's addresses.
void run_in_namespace(const NetworkNamespace& ns, const std::function<void()>& work);

// The same, with a private mount namespace in which /sys shows the namespace's interfaces (as
// `ip netns exec` arranges for a program), for code that reads /sys/class/net.
void run_inside(const NetworkNamespace& ns, const std::function<void()>& work);

// Joins two namespaces with a veth pair: `left_name` in `left` with `left_cidr`, `right_name`
// in `right` with `right_cidr`, both up.
void connect_with_veth(const NetworkNamespace& left, const std::string& left_name, const std::string& left_cidr,
                       const NetworkNamespace& right, const std::string& right_name, const std::string& right_cidr);

}  // namespace castellavor::testing
