#include "views/admin_section_bodies.hpp"

#include "views/admin_page.hpp"
#include "views/fragments.hpp"
#include "views/network_controls_section.hpp"
#include "views/overview_section.hpp"
#include "views/routing_rule_sections.hpp"
#include "views/server_health_section.hpp"

namespace castellavor {

std::string render_admin_section_body(const AdminSectionView& view) {
    switch (view.section) {
        case AdminSection::Overview: return render_overview_section(view.metric_cards);
        case AdminSection::ServerHealth: return render_server_health_section(view.model, view.language);
        case AdminSection::NetworkControls: return render_network_controls_section(view.model, view.language);
        case AdminSection::SourceIpRules: return render_source_ip_section(view.model, view.language);
        case AdminSection::PortForwarding: return render_port_forwarding_section(view.model, view.language);
        // Each section below gets its renderer here when its content is built.
        case AdminSection::Monitors:
        case AdminSection::Folders:
        case AdminSection::Notifications:
        case AdminSection::Backups:
        case AdminSection::PanelSettings:
        case AdminSection::Sockets: return render_section_without_content(view);
    }
    return render_section_without_content(view);
}

std::string render_section_without_content(const AdminSectionView& view) {
    return "<section class=\"card section-card fade-up\">\n" +
           render_section_header(admin_section_label(view.section, view.language), "", "") + "</section>";
}

}  // namespace castellavor
