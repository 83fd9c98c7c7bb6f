#pragma once

#include "app/app_context.hpp"
#include "network_controls/host_addresses.hpp"
#include "http/http_message.hpp"
#include "util/process.hpp"

#include <string>
#include <vector>

namespace castellavor {

// The admin form posts of the port-forwarding ("/admin/forwarding") and source-IP
// ("/admin/source-ip") pages. The router checks the session; each handler changes its table,
// applies it and answers with redirect_with_flash: a flash code on success, else the error
// text. A save checks the rule with the checks that applying it uses and stores nothing when
// they fail; a stored row that fails them is left out of every apply with its error on its row.

// Stores a rule that passes validation (normalised), then rebuilds forwarding; the flash is the
// new rule's own outcome. A delete takes exactly that rule's firewall rules away, then its row.
HttpResponse handle_save_forward_rule(const AppContext& context, const HttpRequest& request,
                                      const ProcessRunner& runner = real_process_runner());
HttpResponse handle_delete_forward_rule(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner = real_process_runner());
HttpResponse handle_apply_forward_rules(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner = real_process_runner());

// Refuses a rule without a label, an IPv4 rule whose destination or translate address is one of
// this host's own addresses (listed, or one the kernel delivers locally) or one the route query
// could not judge, a port that is not a number and a rule that fails the engine run's checks;
// stores anything else and runs the engine.
HttpResponse handle_save_source_ip_rule(const AppContext& context, const HttpRequest& request,
                                        const HostAddressTools& tools = {});
HttpResponse handle_delete_source_ip_rule(const AppContext& context, const HttpRequest& request);
HttpResponse handle_apply_source_ip_rules(const AppContext& context, const HttpRequest& request);

// The address texts of the entries that parse completely as an IPv4 or IPv6 address.
std::vector<std::string> keep_parsable_ip_addresses(const std::vector<HostAddressEntry>& entries);

}  // namespace castellavor
