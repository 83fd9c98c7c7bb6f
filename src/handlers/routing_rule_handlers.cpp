#include "handlers/routing_rule_handlers.hpp"

#include "handlers/network_control_forms.hpp"
#include "network_controls/port_forwarding.hpp"
#include "network_controls/source_ip_engine.hpp"
#include "handlers/flash_notices.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <optional>

namespace castellavor {
namespace {

constexpr std::string_view kForwardingPage = "/admin/forwarding";
constexpr std::string_view kSourceIpPage = "/admin/source-ip";

HttpResponse to_page(const HttpRequest& request, std::string_view page, std::string_view flash) {
    return redirect_with_flash(request.form, page, flash);
}

Result<ControlApplyReport> apply_source_ip_table(const AppContext& context) {
    return apply_source_ip_rules(context.db_path, source_ip_engine_setup(context.data_dir));
}

PortForwardRule forward_from(const TextMap& form) {
    PortForwardRule rule;
    rule.label = read_form_text(form, "label");
    rule.family = to_lower_ascii(read_form_text(form, "family"));
    rule.protocol = to_lower_ascii(read_form_text(form, "protocol"));
    rule.interface_name = read_form_text(form, "interface_name");
    rule.source_ip = read_form_text(form, "source_ip");
    rule.listen_port = read_form_port(form, "listen_port");
    rule.target_host = read_form_text(form, "target_host");
    // An ICMP rule forwards no port, so whatever the form sent for the target port is dropped.
    rule.target_port = rule.protocol == "icmp" ? 0 : read_form_port(form, "target_port");
    rule.enabled = read_form_bool(form, "enabled", true);
    return rule;
}

// The rule of the form, or the refusal of a port that is not a number from 0 to 65535: reading
// it as 0 would widen the rule to every port.
Result<SourceIpRule> source_ip_from(const TextMap& form) {
    SourceIpRule rule;
    rule.label = read_form_text(form, "source_ip_label");
    rule.family = read_form_text(form, "source_ip_family");
    rule.protocol = read_form_text(form, "source_ip_protocol");
    auto port = read_form_given_number<std::uint16_t>(form, "source_ip_match_port");
    if (!port) return fail("source ip rule port must be a whole number from 0 to 65535 (0 for every port)");
    rule.match_port = port->value_or(0);
    rule.interface_name = read_form_text(form, "source_ip_interface");
    rule.destination_ip = read_form_text(form, "source_ip_destination_ip");
    rule.source_ip = read_form_text(form, "source_ip_source_ip");
    rule.translate_ip = read_form_text(form, "source_ip_translate_ip");
    rule.enabled = lookup_form_value(form, "source_ip_enabled") == "1";
    return rule;
}

// The row alone: what is in force follows the table at the next apply, and neither the engine
// nor the forward chains hold anything of a row an apply left out.
Status delete_rule_row(const std::string& db_path, std::string_view table, std::int64_t id) {
    return execute_sql(db_path, "DELETE FROM " + std::string(table) + " WHERE id = " + std::to_string(id) + ";");
}

// Why `address` may not be the rule's: `is_local` when it is one of this host's own addresses
// (listed, or kept on this host by a local or broadcast route, such as one of a prefix held on
// "lo"), `unjudged` and the reason when the route query could not tell; nothing otherwise.
std::optional<std::string> own_address_refusal(const std::string& address, const std::vector<std::string>& own,
                                               const HostAddressTools& tools, std::string_view is_local,
                                               std::string_view unjudged) {
    if (std::ranges::find(own, address) != own.end()) return std::string(is_local);
    if (!ip_literal_family(address)) return std::nullopt;
    auto delivery = kernel_delivery(address, tools);
    if (!delivery) return std::string(unjudged) + delivery.error();
    if (*delivery == KernelDelivery::this_host || *delivery == KernelDelivery::broadcast) return std::string(is_local);
    return std::nullopt;
}

// Why the rule is refused before anything is stored; nothing when it may be stored.
std::optional<std::string> source_ip_refusal(const SourceIpRule& rule, const HostAddressTools& tools) {
    if (rule.label.empty()) return "missing_source_ip_label";
    if (to_lower_ascii(rule.family) == "ipv4") {
        const std::vector<std::string> own = keep_parsable_ip_addresses(list_public_host_addresses(tools));
        if (auto refusal = own_address_refusal(rule.destination_ip, own, tools, "source_ip_destination_is_local",
                                               "source_ip_destination_unjudged:"))
            return refusal;
        if (!rule.translate_ip.empty())
            if (auto refusal = own_address_refusal(rule.translate_ip, own, tools, "source_ip_translate_is_local",
                                                   "source_ip_translate_unjudged:"))
                return refusal;
    }
    if (auto checked = check_source_ip_rule(rule); !checked) return checked.error();
    return std::nullopt;
}

}  // namespace

std::vector<std::string> keep_parsable_ip_addresses(const std::vector<HostAddressEntry>& entries) {
    std::vector<std::string> kept;
    for (const HostAddressEntry& entry : entries)
        if (ip_literal_family(entry.address)) kept.push_back(entry.address);
    return kept;
}

HttpResponse handle_save_forward_rule(const AppContext& context, const HttpRequest& request,
                                      const ProcessRunner& runner) {
    const PortForwardRule rule = forward_from(request.form);
    const auto broadcasts = list_broadcast_addresses(runner);
    if (auto valid = validate_forward_rule(rule, broadcasts.value_or(std::vector<std::string>{})); !valid)
        return to_page(request, kForwardingPage, valid.error());
    // Without the list, an IPv4 target may be the broadcast address of a network of this host.
    if (!broadcasts && ip_literal_family(trim(rule.target_host)) == IpFamily::v4)
        return to_page(request, kForwardingPage, "forward_target_unjudged:" + broadcasts.error());
    auto id = insert_port_forward_rule(context.db_path, rule);
    if (!id) return to_page(request, kForwardingPage, id.error());
    const auto applied = apply_port_forward_rules(context.db_path, runner);
    // A family that fails as a whole leaves each of its rules out with that reason, so the new
    // rule's own reason tells whether it is in force; a failure of the other family shows on its rows.
    const std::string* left_out = applied ? applied->reason_for(*id) : &applied.error();
    if (!left_out) return to_page(request, kForwardingPage, "forward_rule_saved");
    // A new rule that did not go into force is not kept: the form comes back with it instead.
    (void)delete_rule_row(context.db_path, "port_forward_rules", *id);
    return to_page(request, kForwardingPage, *left_out);
}

HttpResponse handle_delete_forward_rule(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner) {
    const std::int64_t id = read_form_id(request.form, "rule_id");
    if (auto gone = gone_row_refusal(context.db_path, "port_forward_rules", id)) return to_page(request, kForwardingPage, *gone);
    auto deleted = delete_port_forward_rule(context.db_path, id, runner);
    return to_page(request, kForwardingPage,
                   deleted ? std::string_view("forward_rule_deleted") : std::string_view(deleted.error()));
}

HttpResponse handle_apply_forward_rules(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner) {
    return to_page(request, kForwardingPage,
                   flash_for_table(apply_port_forward_rules(context.db_path, runner), "forward_rules_applied",
                                   "forward_rules_skipped"));
}

HttpResponse handle_save_source_ip_rule(const AppContext& context, const HttpRequest& request,
                                        const HostAddressTools& tools) {
    auto rule = source_ip_from(request.form);
    if (!rule) return to_page(request, kSourceIpPage, rule.error());
    if (auto refusal = source_ip_refusal(*rule, tools)) return to_page(request, kSourceIpPage, *refusal);
    auto id = insert_source_ip_rule(context.db_path, *rule);
    if (!id) return to_page(request, kSourceIpPage, id.error());
    constexpr std::string_view kSaved = "source_ip_saved";
    const std::string flash = flash_for_row(apply_source_ip_table(context), *id, kSaved);
    // A new rule that did not go into force (left out, or the engine run failed) is not kept: the
    // form comes back with it instead.
    if (flash != kSaved) (void)delete_rule_row(context.db_path, "source_ip_rules", *id);
    return to_page(request, kSourceIpPage, flash);
}

HttpResponse handle_delete_source_ip_rule(const AppContext& context, const HttpRequest& request) {
    const std::int64_t id = read_form_id(request.form, "source_ip_id");
    if (id == 0) return to_page(request, kSourceIpPage, "missing_source_ip_id");
    if (auto gone = gone_row_refusal(context.db_path, "source_ip_rules", id)) return to_page(request, kSourceIpPage, *gone);
    if (auto deleted = delete_rule_row(context.db_path, "source_ip_rules", id); !deleted)
        return to_page(request, kSourceIpPage, deleted.error());
    // The engine gets the whole table, so the run after the delete is what removes the rule.
    return to_page(request, kSourceIpPage, flash_for_row(apply_source_ip_table(context), id, "source_ip_deleted"));
}

HttpResponse handle_apply_source_ip_rules(const AppContext& context, const HttpRequest& request) {
    return to_page(request, kSourceIpPage,
                   flash_for_table(apply_source_ip_table(context), "source_ip_applied", "source_ip_rules_skipped"));
}

}  // namespace castellavor
