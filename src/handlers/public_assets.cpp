#include "handlers/public_assets.hpp"

#include "util/files.hpp"
#include "util/path_guard.hpp"
#include "util/text.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <utility>

namespace castellavor {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kImageTypes{{
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".webp", "image/webp"},
    {".gif", "image/gif"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

bool is_remote(std::string_view value) { return value.starts_with("http://") || value.starts_with("https://"); }

// The directory a file path lies in ("." for a bare name).
std::string directory_of(const std::string& path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// A directory as the kernel sees it; one that does not exist (yet) in its normal absolute form,
// so it still excludes what would be created there.
std::string resolved_directory(const std::string& directory) {
    if (auto real = resolve_real_path(directory)) return *real;
    std::error_code ignored;
    return std::filesystem::absolute(directory, ignored).lexically_normal().string();
}

std::optional<std::string> resolved_file_inside(const std::string& path, const std::string& directory) {
    auto real = resolve_real_path(path);
    auto real_directory = resolve_real_path(directory);
    if (!real || !real_directory || !path_lies_under(*real, *real_directory)) return std::nullopt;
    return *real;
}

}  // namespace

GroupLogoSources group_logo_sources_for(const AppContext& context) {
    GroupLogoSources sources{{"/var/www/", "/opt/castellavor-node/"}, {directory_of(context.db_path)}};
    if (!context.state_path.empty()) sources.excluded_dirs.push_back(directory_of(context.state_path));
    return sources;
}

std::string_view asset_content_type(std::string_view path) {
    if (path.size() <= 3) return kOctetStream;
    for (const auto& [ending, type] : kImageTypes)
        if (path.ends_with(ending)) return type;
    return kOctetStream;
}

// An image opened on its own (an SVG above all) must never run script in the panel's origin, nor
// be sniffed into something else; as an <img> it still shows, since that never runs its scripts.
HttpResponse with_asset_guards(HttpResponse response) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Content-Security-Policy", "sandbox");
    return response;
}

HttpResponse asset_not_found() { return with_asset_guards(plain_text_response(404, "asset not found")); }

HttpResponse serve_custom_asset(const AppSettings& settings, const HttpRequest& request,
                                const std::string& branding_dir) {
    const auto kind = request.query.find("kind");
    const bool favicon = kind != request.query.end() && kind->second == "favicon";
    const std::string_view value = trim(favicon ? settings.favicon_url : settings.logo_url);
    if (value.empty() || is_remote(value)) return asset_not_found();

    // Only the managed file itself, never a link in its place: the setting must name it, and
    // its resolved path must be the file in the resolved branding directory.
    const auto real = resolve_real_path(std::string(value));
    const auto real_branding_dir = resolve_real_path(branding_dir);
    if (!real || !real_branding_dir) return asset_not_found();
    if (*real != join_path(*real_branding_dir, favicon ? kBrandingFaviconFile : kBrandingLogoFile))
        return asset_not_found();
    return serve_asset_file(*real);
}

HttpResponse serve_group_logo_asset(const TextMap& query, const GroupLogoSources& sources) {
    const auto src_entry = query.find("src");
    const std::string src(src_entry == query.end() ? std::string_view{} : trim(src_entry->second));
    // A NUL would end the path where the system reads it, after the checks saw the whole text.
    if (src.empty() || is_remote(src) || src.find('\0') != std::string::npos) return asset_not_found();

    std::optional<std::string> real;
    for (const std::string& allowed : sources.allowed_dirs) {
        if (allowed.empty() || allowed.back() != '/' || !src.starts_with(allowed)) continue;
        real = resolved_file_inside(src, allowed);
        break;
    }
    if (!real) return asset_not_found();
    for (const std::string& excluded : sources.excluded_dirs)
        if (path_lies_under(*real, resolved_directory(excluded))) return asset_not_found();
    return serve_asset_file(*real);
}

HttpResponse serve_asset_file(const std::string& real_path) {
    const std::string_view type = asset_content_type(real_path);
    if (type == kOctetStream) return asset_not_found();
    auto bytes = read_regular_file_at_most(real_path, kMaxAssetFileBytes);
    if (!bytes) return asset_not_found();
    return with_asset_guards(HttpResponse{std::string(type), {}, std::move(*bytes), 200});
}

}  // namespace castellavor
