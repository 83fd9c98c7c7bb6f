/*
 * Turns the section named in an AdminSectionView into the HTML of the page's main column. One
 * switch hands each renderer just the parts of the view it takes: the model and the language for
 * all but Overview, plus the return path or a piece of markup made beforehand where a section
 * needs it. A value that matches no case ends as a heading over an empty card.
 */
#include "views/admin_section_bodies.hpp"

#include "views/admin_page.hpp"
#include "views/backups_section.hpp"
#include "views/folders_section.hpp"
#include "views/fragments.hpp"
#include "views/monitor_builder_form.hpp"
#include "views/monitors_section.hpp"
#include "views/network_controls_section.hpp"
#include "views/notifications_section.hpp"
#include "views/overview_section.hpp"
#include "views/panel_settings_section.hpp"
#include "views/routing_rule_sections.hpp"
#include "views/server_health_section.hpp"
#include "views/sockets_section.hpp"

namespace castellavor {

// The switch has no default, so a compiler with switch warnings on can point out an AdminSection
// value without a case. At run time such a value reaches the return after the switch.
std::string render_admin_section_body(const AdminSectionView& view) {
    switch (view.section) {
        case AdminSection::Overview: return render_overview_section(view.metric_cards);
        case AdminSection::ServerHealth: return render_server_health_section(view.model, view.language);
        case AdminSection::Backups: return render_backups_section(view.model, view.language);
        // The braces give builder its own scope; without them the later case labels would jump
        // past its initialisation, which C++ rejects.
        case AdminSection::Monitors: {
            std::string builder;
            // The form is written into the string passed in, and must be complete before the
            // section renderer receives it as an argument.
            render_monitor_builder(builder, view.language, view.return_path, view.model.public_addresses,
                                   view.model.typed_form);
            return render_monitors_section(view.model, view.language, builder);
        }
        case AdminSection::Folders: return render_folders_section(view.model, view.language);
        case AdminSection::Notifications:
            return render_notifications_section(view.model, view.language, view.return_path);
        case AdminSection::PanelSettings:
            return render_panel_settings_section(view.model, view.language, view.reverse_proxy_snippet);
        case AdminSection::Sockets: return render_sockets_section(view.model, view.language, view.return_path);
        case AdminSection::NetworkControls: return render_network_controls_section(view.model, view.language);
        case AdminSection::SourceIpRules: return render_source_ip_section(view.model, view.language);
        case AdminSection::PortForwarding: return render_port_forwarding_section(view.model, view.language);
    }
    return render_section_without_content(view);
}

std::string render_section_without_content(const AdminSectionView& view) {
    return "<section class=\"card section-card fade-up\">\n" +
           render_section_header(admin_section_label(view.section, view.language), "", "") + "</section>";
}

}  // namespace castellavor
