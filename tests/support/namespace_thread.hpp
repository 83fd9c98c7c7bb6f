#pragma once

#include "support/test_support.hpp"

#include <functional>

namespace castellavor::testing {

// Runs `body` on a thread of its own that has entered the namespace, with a private mount
// namespace in which /sys shows the namespace's interfaces (as `ip netns exec` arranges for a
// program). Programs the body starts run inside the namespace too; the test process stays out.
void run_inside(const NetworkNamespace& ns, const std::function<void()>& body);

// Joins two namespaces with a veth pair: `left_name` in `left` with `left_cidr`, `right_name`
// in `right` with `right_cidr`, both up.
void connect_with_veth(const NetworkNamespace& left, const std::string& left_name, const std::string& left_cidr,
                       const NetworkNamespace& right, const std::string& right_name, const std::string& right_cidr);

}  // namespace castellavor::testing
