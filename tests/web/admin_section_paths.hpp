/*
 * Holds one read-only table that callers loop over by reference. Rows are keyed by path, and
 * several may share a link: "/admin", "/admin/" and "/admin/dashboard" all give "/admin/" with
 * "Overview".
 */
#pragma once

// Every admin section path the router answers, the sidebar link it makes active, and that link's
// English label.

#include <string>
#include <tuple>
#include <vector>

namespace castellavor::testing {

// Being inline, it can be included in several test sources and still link as one function with one
// table.
inline const std::vector<std::tuple<std::string, std::string, std::string>>& admin_section_paths() {
    // Built on the first call and kept until exit, so the returned reference stays valid. All
    // three fields are strings, so swapped ones would still compile: keep the order path, link,
    // label.
    static const std::vector<std::tuple<std::string, std::string, std::string>> sections = {
        {"/admin", "/admin/", "Overview"},
        {"/admin/", "/admin/", "Overview"},
        {"/admin/dashboard", "/admin/", "Overview"},
        {"/admin/server-health", "/admin/server-health", "Server Health"},
        {"/admin/monitors", "/admin/monitors", "Monitors"},
        {"/admin/folders", "/admin/folders", "Monitor Folders"},
        {"/admin/notifications", "/admin/notifications", "Notifications"},
        {"/admin/backups", "/admin/backups", "Backup"},
        {"/admin/panel-settings", "/admin/panel-settings", "Panel Settings"},
        {"/admin/branding", "/admin/panel-settings", "Panel Settings"},
        {"/admin/enterprise", "/admin/enterprise", "Network Controls"},
        {"/admin/source-ip", "/admin/source-ip", "Source IP"},
        {"/admin/forwarding", "/admin/forwarding", "Port Forwarding"},
        {"/admin/sockets", "/admin/sockets", "Ports / Sockets"},
    };
    return sections;
}

}  // namespace castellavor::testing
