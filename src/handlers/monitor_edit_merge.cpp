#include "handlers/monitor_edit_merge.hpp"

#include "http/form_fields.hpp"
#include "model/check_secrets.hpp"
#include "util/drawn_field.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

#include <map>

namespace castellavor {
namespace {

using Json = nlohmann::ordered_json;

Json json_of(const CheckDefinition& definition) {
    return Json::parse(serialize_check_definition(definition), nullptr, false);
}

// A form's definition as its page shows it: a header posted as a "Name:" line is one whose value is
// masked (blank), as the edit data draws every stored header.
Json shown_json(const MonitorForm& form) {
    Json json = json_of(form.definition);
    const auto headers = json.find("headers");
    if (headers == json.end() || !headers->is_object() || form.blank_header_names.empty()) return json;
    // In name order, as a stored definition lists them, so the same headers compare equal.
    std::map<std::string, Json> named;
    for (const auto& [name, value] : headers->items()) named.emplace(name, value);
    for (const std::string& name : form.blank_header_names) named.emplace(name, "");
    *headers = Json(named);
    return json;
}

// A post that sets the whole definition: a finished one, or a link whose import sets many members.
bool sets_whole_definition(const TextMap& form) {
    return !is_blank(lookup_form_value(form, "check_json")) ||
           read_form_either(form, "profile_import", "simple_profile_import").has_value();
}

// A script's post as if drawn from what is stored: the members of the fields it names are
// changed where they differ from the stored ones, every other member is left as it is.
Json drawn_for_script(const Json& posted, const Json& shown, const TextMap& form) {
    Json drawn = posted;
    for (const auto& [field, value] : form) {
        const std::string member = member_of_builder_field(field);
        if (drawn.contains(member) && shown.contains(member)) drawn[member] = shown[member];
    }
    return drawn;
}

// Whether a posted headers object carries a value: a value typed, as "Name:" lines carry none.
bool has_header_value(const Json& headers) {
    if (!headers.is_object()) return false;
    return std::ranges::any_of(headers, [](const Json& value) { return value.is_string() && !is_blank(value.get<std::string>()); });
}

// A row field by the one rule of a drawn field (util/drawn_field.hpp).
template <class Value>
Value chosen(const Value& stored, const Value& drawn, const Value& posted, bool moved_elsewhere, std::string_view field,
             std::vector<std::string>& kept) {
    switch (drawn_field_fate<Value>(stored, drawn, posted, moved_elsewhere)) {
        case FieldFate::Changed: return posted;
        case FieldFate::KeptNewer: kept.emplace_back(field); break;
        case FieldFate::Untouched: break;
    }
    return stored;
}

}  // namespace

std::string builder_field_of(CheckKind kind, std::string_view member) {
    if (member == "id") return "check_id";
    if (member == "protocol" && kind == CheckKind::tunnel) return "tunnel_protocol";
    if (kind == CheckKind::dns && (member == "server" || member == "port")) return "dns_" + std::string(member);
    if (kind == CheckKind::udp && member == "payload") return "udp_payload";
    return std::string(member);
}

std::string member_of_builder_field(std::string_view field) {
    if (field.starts_with("simple_")) field.remove_prefix(7);
    if (field == "check_id") return "id";
    if (field == "tunnel_protocol") return "protocol";
    if (field == "udp_payload") return "payload";
    if (field == "dns_server") return "server";
    if (field == "dns_port") return "port";
    return std::string(field);
}

Result<MonitorEdit> merge_monitor_edit(const StoredCheck& row, const CheckDefinition& stored, const TextMap& form,
                                       const MonitorForm& posted, const std::optional<DrawnMonitor>& drawn) {
    MonitorEdit edit;
    // Nothing can have been changed in both places while the row is as the page was drawn.
    const bool moved_elsewhere =
        drawn && lookup_form_value(drawn->fields, kDrawnRowStamp) != check_row_stamp(row);
    const Json shown = masked_check_json(stored);  // what a page shows of the stored definition
    const Json posted_json = shown_json(posted);
    const Json drawn_json = drawn ? shown_json(drawn->monitor) : drawn_for_script(posted_json, shown, form);

    // A script's post names its row fields or leaves them as stored.
    const TextMap& drawn_fields = drawn ? drawn->fields : form;
    const auto drawn_flag = [&](std::string_view field, bool stored_value) {
        if (!drawn && form.contains(field)) return stored_value;
        return read_form_bool(drawn_fields, field, true);
    };
    edit.label = chosen(row.label, drawn ? drawn->monitor.label : row.label, posted.label, moved_elsewhere, "label",
                        edit.kept_fields);
    edit.enabled = chosen(row.enabled, drawn_flag("enabled", row.enabled), read_form_bool(form, "enabled", true),
                          moved_elsewhere, "enabled", edit.kept_fields);
    edit.public_visible =
        chosen(row.public_visible, drawn_flag("public_visible", row.public_visible),
               read_form_bool(form, "public_visible", true), moved_elsewhere, "public_visible", edit.kept_fields);

    edit.replaced = sets_whole_definition(form) || posted_json.value("kind", "") != drawn_json.value("kind", "");
    if (edit.replaced) {
        // With the headers posted as "Name:" lines in it, blank as the page drew them: the stored
        // values go back, or are named, by the rule of their server (keep_stored_secrets).
        auto definition = parse_check_definition(json_compact(posted_json));
        if (!definition) return fail("failed to keep stored settings: " + definition.error());
        edit.definition = std::move(*definition);
        return edit;
    }
    // Every secret comes in masked, as the page was drawn: keep_stored_secrets alone puts the stored
    // ones back, by the one rule of the server they were given for.
    Json merged = shown;
    // Secrets typed on the page, header values among them: each was typed for the server that page
    // showed.
    std::vector<std::string> typed_secrets;
    for (const auto& [member, value] : posted_json.items()) {
        // Secrets are drawn masked: blank is "keep", which the server they are for decides
        // (keep_stored_secrets); a value typed is a change, never a conflict.
        if (is_secret_check_member(member)) {
            if (!merged.contains(member)) continue;
            merged[member] = value;
            if (!value.is_null()) {
                edit.changed_members.push_back(member);
                typed_secrets.push_back(member);
            }
            continue;
        }
        const auto drawn_value = drawn_json.find(member);
        if (drawn_value != drawn_json.end() && *drawn_value == value) continue;
        const auto stored_value = shown.find(member);
        // A member the stored kind lacks (its kind was changed elsewhere) cannot take the change.
        if (stored_value == shown.end()) {
            edit.kept_fields.push_back(builder_field_of(check_kind(stored), member));
            continue;
        }
        const std::optional<Json> drawn_member =
            drawn_value == drawn_json.end() ? std::nullopt : std::optional<Json>(*drawn_value);
        switch (drawn_field_fate<Json>(*stored_value, drawn_member, value, moved_elsewhere)) {
            case FieldFate::KeptNewer: edit.kept_fields.push_back(builder_field_of(check_kind(stored), member)); break;
            case FieldFate::Changed:
                merged[member] = value;
                edit.changed_members.push_back(member);
                if (member == "headers" && has_header_value(value)) typed_secrets.push_back(member);
                break;
            case FieldFate::Untouched: break;
        }
    }
    auto definition = parse_check_definition(json_compact(merged));
    if (!definition) return fail("failed to keep stored settings: " + definition.error());
    // The server was changed elsewhere since the page was drawn: what was typed for the one it showed
    // does not go to the other. Left as drawn (masked), the stored secrets stay by the rule of the
    // server they were given for.
    if (!typed_secrets.empty() && !same_secret_server(posted.definition, *definition)) {
        for (const std::string& member : typed_secrets) {
            merged[member] = shown.value(member, Json());
            std::erase(edit.changed_members, member);
            edit.kept_fields.push_back(builder_field_of(check_kind(stored), member));
        }
        definition = parse_check_definition(json_compact(merged));
        if (!definition) return fail("failed to keep stored settings: " + definition.error());
    }
    edit.definition = std::move(*definition);
    return edit;
}

}  // namespace castellavor
