#pragma once

#include "support/test_support.hpp"

#include <functional>
#include <string>
#include <vector>

namespace castellavor::testing {

// Runs `work` on a thread of its own that has joined the namespace's network: the sockets it
// opens and every program it starts live there, while the rest of the test process stays in
// the host's namespace. Lets in-process code talk to peers on a namespace's addresses.
void run_in_namespace(const NetworkNamespace& ns, const std::function<void()>& work);

// The same, with a private mount namespace in which /sys shows the namespace's interfaces (as
// `ip netns exec` arranges for a program), for code that reads /sys/class/net.
void run_inside(const NetworkNamespace& ns, const std::function<void()>& work);

// The same as run_in_namespace, in a mount namespace of the thread's own where `hosts_file`
// stands in for /etc/hosts: the names it lists resolve there (for the programs the work starts
// too) as the test wrote them, in their order.
void run_with_hosts(const NetworkNamespace& ns, const std::string& hosts_file, const std::function<void()>& work);

// The same with `resolv_conf` standing in for /etc/resolv.conf: names not in /etc/hosts are asked
// of the name servers it lists (one on the namespace's loopback, say), by the work and its programs.
void run_with_resolver(const NetworkNamespace& ns, const std::string& resolv_conf, const std::function<void()>& work);

// The same with `source` (a file or directory) bound over `target`, for the work alone.
void run_with_bound(const NetworkNamespace& ns, const std::string& source, const std::string& target,
                    const std::function<void()>& work);

// Puts each IPv4 address (as a /32) on the namespace's loopback device: clients connecting from
// them are off loopback, each address a client of its own. False, with the failure added, when
// one could not be added.
bool add_addresses_to_lo(const NetworkNamespace& ns, const std::vector<std::string>& addresses);

// Joins two namespaces with a veth pair: `left_name` in `left` with `left_cidr`, `right_name`
// in `right` with `right_cidr`; returns once the kernel reports both up.
void connect_with_veth(const NetworkNamespace& left, const std::string& left_name, const std::string& left_cidr,
                       const NetworkNamespace& right, const std::string& right_name, const std::string& right_cidr);

}  // namespace castellavor::testing
