/*
 * Handles the admin posts for port-forwarding and source-IP rules. A save or delete first changes
 * one row and then applies the whole table, so the rules in force are built from what is stored;
 * the apply posts run that second step alone. Source-IP rules are also checked against the host's
 * own addresses before they are stored. Each handler ends in a redirect to its own page, with a
 * success code or the error that stopped it.
 */
#include "platform/routing_rule_handlers.hpp"

#include "platform/network_control_forms.hpp"
#include "platform/port_forwarding.hpp"
#include "platform/source_ip_engine.hpp"
#include "server/flash_notices.hpp"
#include "storage/sql_runner.hpp"
#include "util/clock.hpp"
#include "util/net.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace castellavor {
namespace {

constexpr std::string_view kForwardingPage = "/admin/forwarding";
constexpr std::string_view kSourceIpPage = "/admin/source-ip";

// The error view points into done, which the caller keeps alive until the redirect has been built.
HttpResponse outcome(const HttpRequest& request, std::string_view page, const Status& done,
                     std::string_view success) {
    return redirect_with_flash(request.form, page, done ? success : std::string_view(done.error()));
}

// The apply runs while the arguments are being evaluated, so its result is known before the
// redirect is made.
HttpResponse forwarding_outcome(const AppContext& context, const HttpRequest& request, std::string_view success,
                                const ProcessRunner& runner) {
    return outcome(request, kForwardingPage, apply_port_forward_rules(context.db_path, runner), success);
}

// The engine setup is worked out anew from the data directory on each call. No runner is passed,
// so the apply uses its default one.
HttpResponse source_ip_outcome(const AppContext& context, const HttpRequest& request, std::string_view success) {
    return outcome(request, kSourceIpPage,
                   apply_source_ip_rules(context.db_path, source_ip_engine_setup(context.data_dir)), success);
}

// Protocol and family are lowered before storing, while the other texts are only trimmed. The
// lowering has to come before the icmp test: "ICMP" with target port 80 is stored as "icmp" with
// port 0.
std::string forward_insert_sql(const TextMap& form, std::uint64_t now) {
    const std::string protocol = to_lower_ascii(read_form_text(form, "protocol"));
    // An ICMP rule forwards no port, so whatever the form sent for the target port is dropped.
    const std::uint16_t target_port = protocol == "icmp" ? 0 : read_form_port(form, "target_port");
    const std::string stamp = std::to_string(now);
    // The status stays 'pending' until an apply writes the row's outcome. The enabled field is
    // read with true as its default.
    return "INSERT INTO port_forward_rules (label, family, protocol, interface_name, source_ip, listen_port, "
           "target_host, target_port, enabled, last_status, created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(read_form_text(form, "label")) + ", " +
           sql_quote(to_lower_ascii(read_form_text(form, "family"))) + ", " + sql_quote(protocol) + ", " +
           sql_quote(read_form_text(form, "interface_name")) + ", " + sql_quote(read_form_text(form, "source_ip")) +
           ", " + std::to_string(read_form_port(form, "listen_port")) + ", " +
           sql_quote(read_form_text(form, "target_host")) + ", " + std::to_string(target_port) + ", " +
           (read_form_bool(form, "enabled", true) ? "1" : "0") + ", 'pending', " + stamp + ", " + stamp + ");";
}

// One posted source-IP rule, read once so that the refusal check and the insert work on the same
// trimmed values.
struct SourceIpForm {
    std::string label, family, protocol, interface_name, destination, source, translate;
    std::uint16_t match_port = 0;
    bool enabled = false;
};

SourceIpForm read_source_ip_form(const TextMap& form) {
    SourceIpForm rule;
    rule.label = read_form_text(form, "source_ip_label");
    rule.family = read_form_text(form, "source_ip_family");
    rule.protocol = read_form_text(form, "source_ip_protocol");
    // The port is trimmed before parsing, unlike in read_form_port, so " 53 " gives 53. A text
    // that cannot be read gives 0.
    if (!parse_unsigned_decimal(read_form_text(form, "source_ip_match_port"), rule.match_port)) rule.match_port = 0;
    rule.interface_name = read_form_text(form, "source_ip_interface");
    rule.destination = read_form_text(form, "source_ip_destination_ip");
    rule.source = read_form_text(form, "source_ip_source_ip");
    rule.translate = read_form_text(form, "source_ip_translate_ip");
    // Only the exact value "1" enables the rule; "on", "true" or a missing field stores it
    // disabled.
    rule.enabled = lookup_form_value(form, "source_ip_enabled") == "1";
    return rule;
}

// Family and protocol are stored with the case they were typed in, since only the refusal check
// lowers the family, and only for its comparison.
std::string source_ip_insert_sql(const SourceIpForm& rule, std::uint64_t now) {
    const std::string stamp = std::to_string(now);
    return "INSERT INTO source_ip_rules (label, family, protocol, match_port, interface_name, destination_ip, "
           "source_ip, translate_ip, enabled, last_status, created_at_unix, updated_at_unix) VALUES (" +
           sql_quote(rule.label) + ", " + sql_quote(rule.family) + ", " + sql_quote(rule.protocol) + ", " +
           std::to_string(rule.match_port) + ", " + sql_quote(rule.interface_name) + ", " +
           sql_quote(rule.destination) + ", " + sql_quote(rule.source) + ", " + sql_quote(rule.translate) + ", " +
           (rule.enabled ? "1" : "0") + ", 'pending', " + stamp + ", " + stamp + ");";
}

// Why the rule is refused before anything is stored; nothing when it may be stored.
std::optional<std::string_view> source_ip_refusal(const SourceIpForm& rule, const HostAddressTools& tools) {
    // Checked first, so a rule without a label is refused before the host's addresses are listed.
    if (rule.label.empty()) return "missing_source_ip_label";
    // Rules of another family skip the address checks and are stored. "IPv4" and "ipv4" count as
    // the same here.
    if (to_lower_ascii(rule.family) != "ipv4") return std::nullopt;
    const std::vector<std::string> own = keep_parsable_ip_addresses(list_public_host_addresses(tools));
    // Compares whole texts, so an address matches only when it is written just as the host listing
    // writes it.
    const auto is_own = [&own](const std::string& address) { return std::ranges::find(own, address) != own.end(); };
    // The list holds only complete address literals, so an empty destination matches none of them
    // and passes this check.
    if (is_own(rule.destination)) return "source_ip_destination_is_local";
    if (!rule.translate.empty() && is_own(rule.translate)) return "source_ip_translate_is_local";
    return std::nullopt;
}

}  // namespace

// Keeps the order of the entries and any duplicates, and copies the texts, so the result does not
// depend on the entries afterwards.
std::vector<std::string> keep_parsable_ip_addresses(const std::vector<HostAddressEntry>& entries) {
    std::vector<std::string> kept;
    for (const HostAddressEntry& entry : entries)
        if (ip_literal_family(entry.address)) kept.push_back(entry.address);
    return kept;
}

HttpResponse handle_save_forward_rule(const AppContext& context, const HttpRequest& request,
                                      const ProcessRunner& runner) {
    // The row is stored before the apply validates it. A rule the apply rejects therefore stays in
    // the table, and the operator sees the apply's error instead of the success code.
    if (auto inserted = execute_sql(context.db_path, forward_insert_sql(request.form, unix_now())); !inserted)
        return redirect_with_flash(request.form, kForwardingPage, inserted.error());
    return forwarding_outcome(context, request, "forward_rule_saved", runner);
}

HttpResponse handle_delete_forward_rule(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner) {
    const std::int64_t id = read_form_id(request.form, "rule_id");
    if (auto deleted =
            execute_sql(context.db_path, "DELETE FROM port_forward_rules WHERE id = " + std::to_string(id) + ";");
        !deleted)
        return redirect_with_flash(request.form, kForwardingPage, deleted.error());
    // The rebuild flushes the forward chains and installs the remaining rows, which is how the
    // deleted rule's own entries go away.
    return forwarding_outcome(context, request, "forward_rule_deleted", runner);
}

HttpResponse handle_apply_forward_rules(const AppContext& context, const HttpRequest& request,
                                        const ProcessRunner& runner) {
    return forwarding_outcome(context, request, "forward_rules_applied", runner);
}

HttpResponse handle_save_source_ip_rule(const AppContext& context, const HttpRequest& request,
                                        const HostAddressTools& tools) {
    const SourceIpForm rule = read_source_ip_form(request.form);
    // A refusal answers before the insert, so nothing is written and the engine is not run.
    if (auto refusal = source_ip_refusal(rule, tools)) return redirect_with_flash(request.form, kSourceIpPage, *refusal);
    if (auto inserted = execute_sql(context.db_path, source_ip_insert_sql(rule, unix_now())); !inserted)
        return redirect_with_flash(request.form, kSourceIpPage, inserted.error());
    return source_ip_outcome(context, request, "source_ip_saved");
}

HttpResponse handle_delete_source_ip_rule(const AppContext& context, const HttpRequest& request) {
    const std::int64_t id = read_form_id(request.form, "source_ip_id");
    // read_form_id gives 0 for an absent or unreadable field, so 0 is answered as a missing id
    // before any statement runs.
    if (id == 0) return redirect_with_flash(request.form, kSourceIpPage, "missing_source_ip_id");
    if (auto deleted =
            execute_sql(context.db_path, "DELETE FROM source_ip_rules WHERE id = " + std::to_string(id) + ";");
        !deleted)
        return redirect_with_flash(request.form, kSourceIpPage, deleted.error());
    // The engine gets the whole remaining table, not the deleted id. If that run fails, the row is
    // still gone and the error is shown.
    return source_ip_outcome(context, request, "source_ip_deleted");
}

HttpResponse handle_apply_source_ip_rules(const AppContext& context, const HttpRequest& request) {
    return source_ip_outcome(context, request, "source_ip_applied");
}

}  // namespace castellavor
