/*
 * Gives each admin section its fixed lower-case name, as a view of a string literal that stays
 * valid for the whole run.
 */
#include "model/admin_section.hpp"

namespace castellavor {

std::string_view admin_section_name(AdminSection section) {
    switch (section) {
        case AdminSection::Overview: return "overview";
        case AdminSection::ServerHealth: return "server_health";
        case AdminSection::Monitors: return "monitors";
        case AdminSection::Folders: return "folders";
        case AdminSection::Notifications: return "notifications";
        case AdminSection::Backups: return "backups";
        case AdminSection::PanelSettings: return "panel_settings";
        case AdminSection::NetworkControls: return "network_controls";
        case AdminSection::SourceIpRules: return "source_ip_rules";
        case AdminSection::PortForwarding: return "port_forwarding";
        case AdminSection::Sockets: return "sockets";
    }
    // Reached only by a value that matches no case, which then passes as the overview section. The
    // switch has no default, so compilers can warn when a new section lacks its case.
    return "overview";
}

}  // namespace castellavor
