#pragma once

// The monitor builder's post turned into a label and a check definition: either a finished
// definition in `check_json`, or one field per setting (many also under a "simple_" twin key).

#include "model/check_definition.hpp"
#include "network_controls/host_addresses.hpp"
#include "handlers/tunnel_monitor_services.hpp"
#include "util/url_coding.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace castellavor {

struct MonitorForm {
    std::string label;  // trimmed, never blank
    CheckDefinition definition;
    // A tunnel built from the builder fields still lacks its protocol defaults; the save
    // handler fills them after it has put the stored secrets back (see fill_monitor_defaults).
    bool tunnel_defaults_pending = false;
    // Header names posted as "Name:" lines: the edit form's masked values (see check_secrets).
    std::vector<std::string> blank_header_names;
    // Set by fill_monitor_defaults when a TUN tunnel whose lanes prove its key (every transport)
    // got a generated key, which its peer cannot know: the operator is told to enter one key on
    // both ends.
    bool generated_lane_key = false;
};

// Where the reader looks outside the form: the tunnel manager's calls and the programs that
// list the host's addresses (for a tunnel's source interface).
struct MonitorFormEnvironment {
    const TunnelMonitorServices* tunnels = &tunnel_monitor_services();
    HostAddressTools address_tools;
};

// Refusals of the reader that carry an outside part's error text as their argument: a pasted
// link or configuration that does not read, tunnel defaults that could not be filled (a key
// generator failed), no free local port for a proxy's local entry.
inline constexpr std::string_view kMonitorImportUnreadable = "monitor_import_unreadable";
inline constexpr std::string_view kMonitorDefaultsFailed = "monitor_defaults_failed";
inline constexpr std::string_view kMonitorLocalPortFailed = "monitor_local_port_failed";

// The ID a monitor gets from a typed ID: its slug, lower-case ASCII letters and digits joined by
// single '-'. A text that leaves no slug (written in Persian letters only) gives the kind, '-' and
// six hexadecimal digits of the text's FNV-1a hash ("tcp-4f0c1a"), so every page, URL, export name
// and Telegram text still carries a plain ID. Empty only for a blank text.
std::string check_id_from_text(std::string_view text, std::string_view kind);

// The ID a monitor gets from its label when none is typed, as the builder script shows it while the
// label is typed: the label's slug when that names it (a Latin letter in it, and no letter of
// another script left out), else the kind, '-', the slug and '-' when there is one, and six
// hexadecimal digits of the label's FNV-1a hash («وب 1» of kind https gives "https-1-" and the
// six digits): a slug of digits alone, or of the Latin part of a label in another script, would
// give two labels one ID. Empty only for a blank label.
std::string check_id_from_label(std::string_view label, std::string_view kind);

// The form as posted, tunnel defaults not yet filled. Errors are the operator's texts; a blank
// label gives the flash code "missing_check_fields".
Result<MonitorForm> read_monitor_form_fields(const TextMap& form, const MonitorFormEnvironment& environment = {});

// Fills the tunnel defaults the form left pending, and gives a TUN tunnel without a key one
// however it was posted (the JSON form included).
Status fill_monitor_defaults(MonitorForm& monitor, const MonitorFormEnvironment& environment = {});

// Both of the above: the label and the complete definition.
Result<MonitorForm> read_monitor_form(const TextMap& form, const MonitorFormEnvironment& environment = {});

// The form's source interface unchanged; else the interface holding the address `local_outer`.
std::optional<std::string> default_source_interface(const std::optional<std::string>& source_interface,
                                                    const std::optional<std::string>& local_outer,
                                                    const HostAddressTools& tools = {});

}  // namespace castellavor
