/*
 * Checks the monitor form as one long string: the field names it posts, the panels for the kinds
 * of check, its defaults, its address lists and its return after a refused save. builder draws a
 * fresh form, panel_of cuts one panel out of it and names_in collects the names inside, so sets of
 * fields can be compared without fixing the layout. The simple and advanced views sit in the same
 * form, the simple fields under names of their own. The last tests cover the helpers that turn
 * host addresses into options of the shape seen in the form's interface list.
 */
#include "views/monitor_builder_form.hpp"

#include "views/builder_options.hpp"

#include "support/text_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

namespace castellavor {
namespace {

using testing::contains;
using testing::count_of;

// Draws a form with nothing typed, returning to the monitors page in the given language. The
// renderer writes into a string it is handed, so this starts from an empty one on each call.
std::string builder(UiLanguage language, const std::vector<HostAddressEntry>& entries = {}) {
    std::string out;
    render_monitor_builder(out, language, "/admin/monitors?lang=" + std::string(ui_language_code(language)), entries);
    return out;
}

// The markup of one panel, from its opening tag to the next panel or view block.
std::string panel_of(const std::string& form, const std::string& attribute) {
    // Needs the attribute to be the last one in the tag and its value to match in full. So the
    // kinds value udp finds neither the panel that tcp, udp and others share nor a panel of the
    // simple view.
    const std::size_t start = form.find("<div class=\"form-panel\" " + attribute + ">");
    // An unknown panel gives an empty string and from it an empty set of names, so the caller's
    // comparison fails instead of substr being given a bad position.
    if (start == std::string::npos) return {};
    // Searching from start + 1 steps over this panel's own tag. npos is the largest size value, so
    // min picks the nearer marker, or the one that exists, and yields npos when neither follows.
    const std::size_t next = std::min(form.find("<div class=\"form-panel\"", start + 1),
                                      form.find("data-builder-panel=", start + 1));
    // With no marker after it, the piece runs to the end of the string, so it can take in fields
    // that follow the last panel.
    return form.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

// Being a set, the result holds a name used in several panels, such as port, once; it says which
// names occur, not how often or in what order.
std::set<std::string> names_in(const std::string& markup) {
    std::set<std::string> names;
    // The leading blank keeps attributes that merely end in name, such as data-name, from
    // matching.
    const std::regex name(" name=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(markup.begin(), markup.end(), name); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1].str());
    return names;
}

// The names the monitor form reader and the save handler read, and nothing else but the view a
// refused post comes back in.
TEST(MonitorBuilderForm, PostsExactlyTheFieldNamesTheFormReaderReads) {
    // Equality works both ways: a field added to the form has to be added here, and one dropped
    // from it fails as well. The simple twins need names of their own because both views belong to
    // one form; under a shared name the post could carry two values for one field. port is listed
    // once although several panels hold it.
    const std::set<std::string> expected = {
        "return_to", "original_check_id", "original_row_id", "drawn_values", "builder_view", "label", "kind",
        "interval_secs",
        // twins of the simple view
        "simple_target", "simple_port", "simple_host", "simple_record_name", "simple_tunnel_protocol",
        "simple_outer_remote", "simple_inner_local_cidr", "simple_inner_probe", "simple_proxy_type",
        "simple_profile_import",
        // common
        "check_id", "ip_version", "timeout_ms", "public_visible", "enabled",
        // network, udp, ssh
        "target", "port", "udp_payload", "expect_response", "response_contains", "expect_banner_prefix",
        // web
        "host", "connect_host", "host_header", "tls_server_name", "method", "path", "expected_status", "body_contains",
        "headers",
        // dns, ftp
        "dns_server", "dns_port", "record_name", "record_type", "expect_answers_min", "username", "password",
        // tunnel
        "tunnel_protocol", "interface", "auto_create_interface", "outer_remote", "local_outer", "inner_probe",
        "source_interface", "expected_operstate", "require_bidirectional_traffic", "min_rx_packets_delta",
        "min_tx_packets_delta", "inner_local_cidr", "tunnel_key", "tun_transport", "transport_port", "listen_port",
        "l2tp_tunnel_id", "l2tp_peer_tunnel_id", "l2tp_session_id", "l2tp_peer_session_id", "l2tp_encapsulation",
        "wireguard_private_key", "wireguard_peer_public_key", "wireguard_preshared_key", "wireguard_allowed_ips",
        "ssh_username", "ssh_password", "ssh_private_key",
        // proxy simulation
        "profile_import", "proxy_type", "local_entry_type", "proxy_host", "proxy_port", "test_url", "server_host",
        "server_port", "server_name", "transport", "wireguard_interface", "wireguard_peer", "max_handshake_age_secs"};
    // The language changes the texts around the fields, not what is posted.
    for (const UiLanguage language : {UiLanguage::English, UiLanguage::Persian})
        EXPECT_EQ(names_in(builder(language)), expected);
}

// Each kind's panels, simple and advanced, hold the fields that kind posts.
TEST(MonitorBuilderForm, EveryKindHasItsPanelsAndFields) {
    const std::string form = builder(UiLanguage::English);
    // The attribute lists the kinds a panel serves, so a kind can draw its fields from several
    // panels: udp has the shared target and port panel plus one of its own, ftp the shared one
    // plus username and password, while http and https use a single panel between them.
    const struct {
        const char* attribute;
        std::set<std::string> names;
    } panels[] = {
        {"data-simple-kinds=\"icmp\"", {"simple_target"}},
        {"data-simple-kinds=\"tcp,udp,ssh,sftp,rdp,ftp\"", {"simple_target", "simple_port"}},
        {"data-simple-kinds=\"http,https\"", {"simple_host"}},
        {"data-simple-kinds=\"dns\"", {"simple_record_name"}},
        {"data-simple-kinds=\"tunnel\"",
         {"simple_tunnel_protocol", "simple_outer_remote", "simple_inner_local_cidr", "simple_inner_probe"}},
        {"data-kinds=\"icmp\"", {"target"}},
        {"data-kinds=\"tcp,udp,ssh,sftp,rdp,ftp\"", {"target", "port"}},
        {"data-kinds=\"udp\"", {"udp_payload", "expect_response", "response_contains"}},
        {"data-kinds=\"ssh,sftp\"", {"expect_banner_prefix"}},
        {"data-kinds=\"http,https\"",
         {"host", "connect_host", "host_header", "tls_server_name", "port", "method", "path", "expected_status",
          "body_contains", "headers"}},
        {"data-kinds=\"dns\"", {"dns_server", "dns_port", "record_name", "record_type", "expect_answers_min"}},
        {"data-kinds=\"ftp\"", {"username", "password"}},
    };
    for (const auto& panel : panels) EXPECT_EQ(names_in(panel_of(form, panel.attribute)), panel.names) << panel.attribute;
    // The large panels are held to a count. 28 is also the number of names grouped under tunnel in
    // the test above. The proxy panel has 19 where the group above lists 13, so at least six of
    // its names are listed under other groups there.
    EXPECT_EQ(names_in(panel_of(form, "data-simple-kinds=\"v2ray\"")).size(), 2u);
    EXPECT_EQ(names_in(panel_of(form, "data-kinds=\"tunnel\"")).size(), 28u);
    EXPECT_EQ(names_in(panel_of(form, "data-kinds=\"v2ray\"")).size(), 19u);
    // The order of the kinds and the start value are both fixed here: a fresh form opens on HTTPS,
    // not on the first entry.
    EXPECT_TRUE(contains(form, "<select aria-label=\"Monitor Type\" name=\"kind\" id=\"monitorKind\" required><option value=\"icmp\">ICMP</option>"
                               "<option value=\"tcp\">TCP</option><option value=\"udp\">UDP</option><option "
                               "value=\"ssh\">SSH</option><option value=\"sftp\">SFTP</option><option "
                               "value=\"http\">HTTP</option><option value=\"https\" selected>HTTPS</option><option "
                               "value=\"dns\">DNS</option><option value=\"rdp\">RDP</option><option "
                               "value=\"ftp\">FTP</option><option value=\"tunnel\">Tunnel</option><option "
                               "value=\"v2ray\">V2Ray</option></select>"));
}

TEST(MonitorBuilderForm, FormFrameToggleAndDefaults) {
    const std::string form = builder(UiLanguage::English);
    EXPECT_TRUE(form.starts_with("<form method=\"post\" action=\"/admin/checks/save\" class=\"stack-form "
                                 "monitor-builder\" id=\"monitorBuilder\">"));
    EXPECT_TRUE(contains(form, "<input type=\"hidden\" name=\"return_to\" value=\"/admin/monitors?lang=en\">"));
    // Empty on a fresh form, in step with the label for creating a monitor; a refused edit gets
    // its id back in this field.
    EXPECT_TRUE(contains(form, "name=\"original_check_id\" id=\"monitorOriginalCheckId\" value=\"\""));
    EXPECT_TRUE(contains(form, "<strong id=\"monitorBuilderModeLabel\">Create a New Monitor</strong>"));
    EXPECT_TRUE(contains(form, "id=\"monitorFormReset\">Reset Form</button>"));
    // The toggle and the panels each hold a data-mode. Both must start as simple, like the tab
    // marked as selected, or the marked tab and the view would disagree.
    EXPECT_TRUE(contains(form, "<div class=\"builder-view-toggle\" id=\"monitorBuilderView\" data-mode=\"simple\" "
                               "role=\"tablist\" aria-label=\"Monitor builder mode\">"));
    EXPECT_TRUE(contains(form, "data-builder-view-trigger=\"simple\" aria-selected=\"true\">Simple Setup</button>"));
    EXPECT_TRUE(contains(form, "data-builder-view-trigger=\"advanced\" aria-selected=\"false\">Advanced Setup</button>"));
    EXPECT_TRUE(contains(form, "id=\"monitorBuilderPanels\" data-mode=\"simple\""));
    // Two view blocks, simple and advanced: both are in the page from the start, whichever one is
    // shown.
    EXPECT_EQ(count_of(form, "class=\"subpanel stack-form builder-view-panel\""), 2u);
    EXPECT_TRUE(contains(form, "name=\"interval_secs\" min=\"10\" max=\"604800\" step=\"1\" value=\"60\""));
    EXPECT_TRUE(contains(form, "name=\"timeout_ms\" min=\"500\" max=\"600000\" step=\"100\" value=\"3000\""));
    // Neither this select nor the next marks an option as selected, so the browser takes the first
    // one and the order is the default: Public starts at Yes, Expect Response at No.
    EXPECT_TRUE(contains(form, "<select aria-label=\"Public\" name=\"public_visible\"><option value=\"1\">Yes</option><option "
                               "value=\"0\">No</option></select>"));
    EXPECT_TRUE(contains(form, "<select aria-label=\"Expect Response\" name=\"expect_response\"><option value=\"0\">No</option><option "
                               "value=\"1\">Yes</option></select>"));
    EXPECT_TRUE(contains(form, "name=\"dns_port\" min=\"1\" max=\"65535\" value=\"53\""));
    EXPECT_TRUE(contains(form, "<input aria-label=\"Expected Operstate\" type=\"text\" name=\"expected_operstate\" value=\"up\" placeholder=\"up\" dir=\"ltr\" translate=\"no\">"));
    EXPECT_TRUE(contains(form, "placeholder=\"https://cp.cloudflare.com/generate_204\""));
    // The &#10; is a line break inside the attribute, so the example shows one header to a line.
    EXPECT_TRUE(contains(form, "placeholder=\"User-Agent: Castellavor&#10;Cache-Control: no-cache\""));
    EXPECT_TRUE(contains(form, "<button type=\"submit\">Save Monitor</button>\n</form>"));
    // Both proxy type selects have VLESS selected; both tunnel selects share one list, nothing selected.
    EXPECT_EQ(count_of(form, "<option value=\"vless\" selected>VLESS</option>"), 2u);
    // The count of two covers the simple and the advanced select, so a change to the list that
    // reaches one of them alone fails here.
    EXPECT_EQ(count_of(form, "<option value=\"gre\">GRE (47)</option><option value=\"ipv4_ip_in_ip\">"), 2u);
    // Credentials are never filled in by the browser's saved sign-in.
    EXPECT_EQ(count_of(form, "type=\"password\""), 3u);
    EXPECT_EQ(count_of(form, "autocomplete=\"new-password\""), 3u);
    EXPECT_TRUE(contains(builder(UiLanguage::Persian), ">ذخیره مانیتور</button>"));
}

TEST(MonitorBuilderForm, TunnelGroupsNameTheirProtocols) {
    const std::string form = builder(UiLanguage::English);
    // A pair holds the exact protocol list of a group and one field from that group. Writing
    // std::pair out once gives the list its element type; the other entries can then be plain
    // braces.
    for (const auto& [protocols, name] :
         {std::pair{"gre,esp,tun", "tunnel_key"}, {"tun", "tun_transport"},
          {"encap,l2tp,wireguard,tun,ssh,reverse_ssh", "transport_port"}, {"l2tp,wireguard,tun", "listen_port"},
          {"l2tp", "l2tp_peer_session_id"}, {"wireguard", "wireguard_private_key"}, {"ssh,reverse_ssh", "ssh_password"}}) {
        const std::size_t at = form.find(std::string("name=\"") + name + "\"");
        // Stops the test on a missing field, because the rfind and substr below need a real
        // position.
        ASSERT_NE(at, std::string::npos) << name;
        // The nearest div opened before the field is taken to be its cell, so the protocol list
        // has to sit on that very div. Another div wrapped around the input would make the check
        // look at the wrong tag.
        const std::size_t cell = form.rfind("<div ", at);
        // The quotes on both sides are part of the search, so the list must match as a whole: a
        // field expected under tun does not pass with tun,ssh.
        EXPECT_TRUE(contains(form.substr(cell, at - cell), std::string("data-tunnel-protocols=\"") + protocols + "\""))
            << name;
    }
    EXPECT_TRUE(contains(form, "<div class=\"subpanel subpanel--soft tunnel-advanced-panel\">"));
    for (const char* section : {"proxy", "xray", "wireguard"})
        EXPECT_TRUE(contains(form, std::string("<div class=\"form-grid\" data-v2ray-section=\"") + section + "\">"));
    // The section mark is put on a single cell here, not just on whole grids, so one section can
    // be spread over several elements.
    EXPECT_TRUE(contains(form, "<div data-v2ray-section=\"proxy\"><label>Local Entry Type</label>"));
}

TEST(MonitorBuilderForm, AddressListsFromTheEntries) {
    // Without entries both lists still offer one option with an empty value, which stands for the
    // automatic choice.
    const std::string empty = builder(UiLanguage::English);
    EXPECT_TRUE(contains(empty, "<select aria-label=\"Outer Local\" name=\"local_outer\" id=\"tunnelLocalOuter\"><option value=\"\">Auto detect "
                                "from this server uplinks</option></select>"));
    EXPECT_TRUE(contains(empty, "<select aria-label=\"Source Interface\" name=\"source_interface\" id=\"tunnelSourceInterface\"><option value=\"\">Auto "
                                "match Outer Local</option></select>"));

    // Names with angle brackets, a quote and & show the escaping in value, attribute and text. The
    // first interface has two addresses, which gives two options in the address list but one in
    // the interface list. INET6 in capitals must still read as IPv6.
    const std::vector<HostAddressEntry> entries = {{"eth<0>", "203.0.113.5", "inet", true},
                                                   {"eth<0>", "10.0.0.5", "inet", false},
                                                   {"wg\"&", "fd00::1", "INET6", false}};
    const std::string english = builder(UiLanguage::English, entries);
    // One option per address, in entry order. data-interface holds the interface name exactly as
    // the interface list uses it for its values, so the two lists can be matched.
    EXPECT_TRUE(contains(english, "<option value=\"203.0.113.5\" data-interface=\"eth&lt;0&gt;\">203.0.113.5 - "
                                  "eth&lt;0&gt; - IPv4 / public</option><option value=\"10.0.0.5\" "
                                  "data-interface=\"eth&lt;0&gt;\">10.0.0.5 - eth&lt;0&gt; - IPv4 / private</option>"
                                  "<option value=\"fd00::1\" data-interface=\"wg&quot;&amp;\">fd00::1 - wg&quot;&amp; - "
                                  "IPv6 / private</option></select>"));
    // The search begins with the end of the automatic option, which ties it to the source
    // interface list. The first interface reads as public because its public address is preferred
    // to 10.0.0.5.
    EXPECT_TRUE(contains(english, "Outer Local</option><option value=\"eth&lt;0&gt;\">eth&lt;0&gt; - IPv4 / "
                                  "public</option><option value=\"wg&quot;&amp;\">wg&quot;&amp; - IPv6 / "
                                  "private</option></select>"));
    const std::string persian = builder(UiLanguage::Persian, entries);
    EXPECT_TRUE(contains(persian, "203.0.113.5 - eth&lt;0&gt; - IPv4 / عمومی"));
    EXPECT_TRUE(contains(persian, "wg&quot;&amp; - IPv6 / خصوصی"));
    EXPECT_TRUE(contains(persian, ">تشخیص خودکار از IPهای همین سرور</option>"));
}

// After a refused save: what was posted comes back (secrets excepted), the edited monitor stays
// the one being edited, and a typed address the server no longer lists stays selected.
TEST(MonitorBuilderForm, ARefusedPostComesBackAsPosted) {
    // An edit that also changes the id, from edge-old to edge-tunnel, so both ids have to survive.
    // drawn_values is one encoded string that comes back unchanged apart from its & being escaped
    // for the attribute.
    const TypedForm typed{"/admin/checks/save",
                          {{"label", "Edge \"tunnel\""},
                           {"kind", "tunnel"},
                           {"check_id", "edge-tunnel"},
                           {"original_check_id", "edge-old"},
                           {"original_row_id", "12"},
                           {"builder_view", "advanced"},
                           {"drawn_values", "label=Edge&check_id=edge-old&row_stamp=99"},
                           {"interval_secs", "45"},
                           {"tunnel_protocol", "wireguard"},
                           {"outer_remote", "bad host"},
                           {"local_outer", "198.51.100.77"},
                           {"wireguard_peer_public_key", "peer-pub"},
                           {"profile_import", "vless://id@h:1"}}};
    std::string form;
    // The entry list is empty, so the posted local_outer address cannot come from the server's own
    // addresses.
    render_monitor_builder(form, UiLanguage::English, "/admin/monitors?lang=en", {}, typed);
    // data-refilled is the same mark refill_typed_form leaves, the one place_in_refilled_form
    // depends on.
    EXPECT_TRUE(contains(form, "action=\"/admin/checks/save\" class=\"stack-form monitor-builder\" id=\"monitorBuilder\" "
                               "data-refilled=\"1\">"));
    EXPECT_TRUE(contains(form, "name=\"original_check_id\" id=\"monitorOriginalCheckId\" value=\"edge-old\">"));
    // Still the edit of that row, from the view it was posted in, against what it was drawn with.
    EXPECT_TRUE(contains(form, "name=\"original_row_id\" id=\"monitorOriginalRowId\" value=\"12\">"));
    EXPECT_TRUE(contains(form, "name=\"builder_view\" id=\"monitorBuilderViewField\" value=\"advanced\">"));
    EXPECT_TRUE(contains(form, "name=\"drawn_values\" value=\"label=Edge&amp;check_id=edge-old&amp;row_stamp=99\">"));
    EXPECT_TRUE(contains(form, "name=\"label\" placeholder=\"Google HTTPS\" id=\"monitorLabel\" required translate=\"no\" "
                               "value=\"Edge &quot;tunnel&quot;\">"));
    // Checked as a pair: selecting Tunnel must also take the mark off HTTPS, or the select would
    // carry two.
    EXPECT_TRUE(contains(form, "<option value=\"tunnel\" selected>Tunnel</option>"));
    EXPECT_FALSE(contains(form, "<option value=\"https\" selected>"));
    EXPECT_TRUE(contains(form, "value=\"45\">"));
    EXPECT_EQ(count_of(form, "value=\"bad host\""), 1u);  // outer_remote only; its simple twin was not posted
    EXPECT_TRUE(contains(form, "<option value=\"wireguard\" selected>WireGuard</option>"));
    // refill_typed_form leaves a select as drawn when the posted value is not offered, so this
    // list needs an option for the address itself. Its text is the bare address, as no entry tells
    // the interface or the scope.
    EXPECT_TRUE(contains(form, "<option value=\"198.51.100.77\" selected>198.51.100.77</option>"));
    EXPECT_TRUE(contains(form, "value=\"peer-pub\""));
    EXPECT_TRUE(contains(form, ">\nvless://id@h:1</textarea>"));

    // Another form's post leaves the builder fresh.
    std::string fresh;
    // The same fields under another action. Comparing with the whole output of builder catches a
    // mark or a value left over anywhere in the form.
    render_monitor_builder(fresh, UiLanguage::English, "/admin/monitors?lang=en", {},
                           TypedForm{"/admin/forward-rules/save", typed.fields});
    EXPECT_EQ(fresh, builder(UiLanguage::English));
}

TEST(BuilderOptions, OneOptionPerInterfaceByTheFixedPreference) {
    // No entries give an empty string: the automatic option in the form's lists does not come from
    // this helper.
    EXPECT_EQ(build_builder_options({}, UiLanguage::English), "");
    // A public address wins over a private one, then inet over inet6, tested in that order.
    EXPECT_EQ(build_builder_options({{"eth0", "10.0.0.1", "inet", false}, {"eth0", "2001:db8::1", "inet6", true}},
                                    UiLanguage::English),
              "<option value=\"eth0\">eth0 - IPv6 / public</option>");
    // The same two addresses in the other order give the other result. An entry replaces the one
    // held if it is public and the held one private, or if it is inet and the held one inet6.
    // Above, the public inet6 entry replaces the private inet one; here the private inet entry
    // replaces the public inet6 one. When the two preferences pull apart, the order of the entries
    // decides.
    EXPECT_EQ(build_builder_options({{"eth0", "2001:db8::1", "inet6", true}, {"eth0", "10.0.0.1", "inet", false}},
                                    UiLanguage::English),
              "<option value=\"eth0\">eth0 - IPv4 / private</option>");
    // The family is compared without regard to case; if INET6 were not recognised as inet6, the
    // inet entry would have no reason to replace it.
    EXPECT_EQ(build_builder_options({{"eth0", "2001:db8::1", "INET6", true}, {"eth0", "10.0.0.1", "inet", false}},
                                    UiLanguage::English),
              "<option value=\"eth0\">eth0 - IPv4 / private</option>");
    // Two entries of equal rank still make one option, and since its text holds no address, it
    // does not show which of them was kept.
    EXPECT_EQ(build_builder_options({{"eth0", "203.0.113.1", "inet", true}, {"eth0", "203.0.113.2", "inet", true}},
                                    UiLanguage::Persian),
              "<option value=\"eth0\">eth0 - IPv4 / عمومی</option>");
    // Options come out sorted by interface name, not in entry order: eth1 is first in the input
    // and last in the result.
    EXPECT_EQ(build_builder_options({{"eth1", "10.0.0.2", "inet", false}, {"eth0", "10.0.0.1", "inet", false}},
                                    UiLanguage::English),
              "<option value=\"eth0\">eth0 - IPv4 / private</option><option value=\"eth1\">eth1 - IPv4 / "
              "private</option>");
}

TEST(BuilderOptions, AddressOptionLabelsFamilyAndScope) {
    // Takes a single entry and puts the interface name into the value, not the address. The
    // apostrophe is escaped as well, as &#39;.
    EXPECT_EQ(render_address_options({"a&'b", "2001:db8::1", "INET6", true}, UiLanguage::English),
              "<option value=\"a&amp;&#39;b\">a&amp;&#39;b - IPv6 / public</option>");
    EXPECT_EQ(render_address_options({"eth0", "10.0.0.1", "inet", false}, UiLanguage::Persian),
              "<option value=\"eth0\">eth0 - IPv4 / خصوصی</option>");
    // The IPv6 label needs the family to be inet6 in full, in capitals or not. An empty family and
    // inet6x both read as IPv4, the latter even with ::1 as its address, so the address itself
    // does not decide the label.
    EXPECT_EQ(render_address_options({"eth0", "10.0.0.1", "", false}, UiLanguage::English),
              "<option value=\"eth0\">eth0 - IPv4 / private</option>");
    EXPECT_EQ(render_address_options({"eth0", "::1", "inet6x", false}, UiLanguage::English),
              "<option value=\"eth0\">eth0 - IPv4 / private</option>");
}

}  // namespace
}  // namespace castellavor
