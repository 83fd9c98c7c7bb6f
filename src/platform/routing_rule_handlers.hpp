#pragma once

#include "app/app_context.hpp"
#include "platform/host_addresses.hpp"
#include "server/http_message.hpp"
#include "util/process.hpp"

#include <string>
#include <vector>

namespace castellavor {

// The admin form posts of the port-forwarding ("/admin/forwarding") and source-IP
// ("/admin/source-ip") pages. The router checks the session; each handler changes its table,
// applies the whole table and answers with redirect_with_flash: a flash code on success, else
// the error text.

// Stores the rule as given (normalised); the apply's checks decide whether it is valid.
HttpResponse handle_save_forward_rule(const AppContext& context, const HttpRequest& request,
                                      const ProcessRunner& runner = real_process_runner());
HttpResponse handle_delete_forward_rule(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner = real_process_runner());
HttpResponse handle_apply_forward_rules(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner = real_process_runner());

// Refuses a rule without a label, and an IPv4 rule whose destination or translate address is
// one of this host's own addresses; stores anything else and runs the engine.
HttpResponse handle_save_source_ip_rule(const AppContext& context, const HttpRequest& request,
                                        const HostAddressTools& tools = {});
HttpResponse handle_delete_source_ip_rule(const AppContext& context, const HttpRequest& request);
HttpResponse handle_apply_source_ip_rules(const AppContext& context, const HttpRequest& request);

// The address texts of the entries that parse completely as an IPv4 or IPv6 address.
std::vector<std::string> keep_parsable_ip_addresses(const std::vector<HostAddressEntry>& entries);

}  // namespace castellavor
