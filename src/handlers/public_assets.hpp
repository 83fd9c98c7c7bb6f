#pragma once

#include "app/app_context.hpp"
#include "http/http_message.hpp"
#include "storage/settings.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The branding files the panel keeps in its branding directory; "/assets/custom" serves these
// and nothing else.
inline constexpr std::string_view kBrandingLogoFile = "logo.png";
inline constexpr std::string_view kBrandingFaviconFile = "favicon.ico";

// The largest image the asset routes hand out; logos are small, and every answer sits in memory.
inline constexpr std::uint64_t kMaxAssetFileBytes = 4 * 1024 * 1024;

// Where "/assets/group-logo" may read from.
struct GroupLogoSources {
    // A source must be written under one of these (each ends in "/") and really lie there once
    // symbolic links are resolved.
    std::vector<std::string> allowed_dirs;
    // Never served from, even when inside an allowed directory: the data directory holds the
    // database, the state file and the keys.
    std::vector<std::string> excluded_dirs;
};

// "/var/www/" and "/opt/castellavor-node/", with the directories of the context's database and
// state file excluded.
GroupLogoSources group_logo_sources_for(const AppContext& context);

// The content type by the path's ending (case-sensitive); "application/octet-stream" for
// anything that is not one of the image endings.
std::string_view asset_content_type(std::string_view path);

// Every asset answer carries "X-Content-Type-Options: nosniff" and "Content-Security-Policy:
// sandbox", so an image opened on its own runs no script in the panel's origin.
HttpResponse with_asset_guards(HttpResponse response);

// The one answer of every refused or failed asset request: 404 "asset not found", so nothing
// tells whether a file exists.
HttpResponse asset_not_found();

// GET "/assets/custom": the panel's logo (or, for kind=favicon, its favicon), served only when
// the setting names the managed file of that kind in `branding_dir`.
HttpResponse serve_custom_asset(const AppSettings& settings, const HttpRequest& request,
                                const std::string& branding_dir);

// GET "/assets/group-logo": the image named by the query value "src", served only from
// `sources`.
HttpResponse serve_group_logo_asset(const TextMap& query, const GroupLogoSources& sources);

// The image file at a resolved path: 200 with its content type, or the not-found answer for a
// non-image ending, a file that is not regular, larger than kMaxAssetFileBytes or unreadable.
HttpResponse serve_asset_file(const std::string& real_path);

}  // namespace castellavor
