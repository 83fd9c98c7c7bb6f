#include "backups/backup_addresses.hpp"

#include "model/check_save_rules.hpp"
#include "util/net.hpp"
#include "util/text.hpp"
#include "util/url_coding.hpp"

#include <algorithm>
#include <cctype>

namespace castellavor {

namespace {

constexpr std::string_view kEndpointInvalid =
    "backup target endpoint must be a host name or an IP address, with the port in its own field";

// An IPv6 address as curl read it between a URL's brackets: the "%" before its zone written
// "%25", as URLs write it, or bare.
std::string url_bracketed_address(std::string_view inside) {
    const std::size_t percent = inside.find('%');
    if (percent == std::string_view::npos || !inside.substr(percent + 1).starts_with("25") || inside.size() <= percent + 3)
        return std::string(inside);
    return std::string(inside.substr(0, percent + 1)) + std::string(inside.substr(percent + 3));
}

// "host", "host:port", "[v6]" or "[v6]:port" as a URL's authority reads it; a bare IPv6 address
// is one host (its zone as written), never a host and a port.
Result<BackupTargetAddress> read_host_and_port(std::string_view text) {
    BackupTargetAddress address;
    std::string host(text);
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return fail(std::string(kEndpointInvalid));
        const std::string_view inside = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && (!rest.starts_with(':') || rest.size() == 1)) return fail(std::string(kEndpointInvalid));
        port = rest.empty() ? rest : rest.substr(1);
        if (ip_literal_family(inside.substr(0, inside.find('%'))) != IpFamily::v6) return fail(std::string(kEndpointInvalid));
        host = url_bracketed_address(inside);
    } else if (ip_literal_family(text.substr(0, text.find('%'))) != IpFamily::v6) {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
            if (port.empty()) return fail(std::string(kEndpointInvalid));
        }
    }
    if (host.starts_with('-') || !is_host_or_address(host)) return fail(std::string(kEndpointInvalid));
    // curl reads a URL's port as decimal digits, leading zeros and all.
    if (!port.empty() && (port.starts_with('+') || !parse_unsigned_decimal(port, address.port) || address.port == 0))
        return fail(std::string(kEndpointInvalid));
    address.host = std::move(host);
    return address;
}

bool holds_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// An endpoint as curl read "<protocol>://<endpoint>/...": the authority ends at the first "/",
// a login comes before its one "@"; curl decoded the login and the path, and refused a control
// character in the path. A "?" or "#" would have cut the path short.
Result<BackupTargetAddress> read_endpoint(std::string_view text) {
    if (text.find_first_of("?#") != std::string_view::npos) return fail(std::string(kEndpointInvalid));
    const std::size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    std::optional<BackupLogin> login;
    if (const std::size_t at = authority.find('@'); at != std::string_view::npos) {
        if (authority.find('@', at + 1) != std::string_view::npos) return fail(std::string(kEndpointInvalid));
        const std::string_view user_info = authority.substr(0, at);
        const std::size_t colon = user_info.find(':');
        login = BackupLogin{percent_decode_component(user_info.substr(0, colon)),
                            colon == std::string_view::npos ? "" : percent_decode_component(user_info.substr(colon + 1))};
        if (login->username.empty() && login->password.empty()) login.reset();
        authority.remove_prefix(at + 1);
    }
    auto address = read_host_and_port(authority);
    if (!address) return address;
    if (slash != std::string_view::npos) address->path = percent_decode_component(text.substr(slash));
    if (holds_control_character(address->path)) return fail(std::string(kEndpointInvalid));
    address->login = std::move(login);
    return address;
}

bool names_a_word(std::string_view text) {
    return !text.starts_with('-') && !first_unseen_character(text) && text.find(' ') == std::string_view::npos;
}

// A bucket name as aws takes it before it sends anything.
bool is_aws_bucket_name(std::string_view name) {
    if (name.starts_with("arn:")) return names_a_word(name);
    if (name.empty() || name.size() > 255) return false;
    return std::ranges::all_of(name, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x80 && std::isalnum(byte)) || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

Result<BackupTargetAddress> backup_target_address(const BackupTarget& target) {
    auto address = read_endpoint(trim(target.endpoint));
    if (!address) return address;
    if (address->port != 0 && target.port != 0 && address->port != target.port)
        return fail("backup target endpoint names another port than the port field");
    if (address->port == 0) address->port = target.port;
    return address;
}

std::optional<BackupLogin> backup_target_login(const BackupTarget& target) {
    if (!is_blank(target.username) || !is_blank(target.password)) return BackupLogin{target.username, target.password};
    auto address = backup_target_address(target);
    return address ? address->login : std::nullopt;
}

S3BucketAddress s3_bucket_address(const BackupTarget& target) {
    const std::string_view field = trim(target.s3_bucket);
    std::size_t slash = field.find('/');
    if (field.starts_with("arn:")) {
        constexpr std::string_view kPoint = "accesspoint";
        const std::size_t point = field.find(kPoint);
        const std::size_t name = point == std::string_view::npos ? field.size() : point + kPoint.size() + 1;
        slash = name < field.size() ? field.find('/', name) : std::string_view::npos;
    }
    if (slash == std::string_view::npos) return {std::string(field), ""};
    return {std::string(field.substr(0, slash)), std::string(field.substr(slash + 1)) + "/"};
}

Status check_backup_target(const BackupTarget& target) {
    if (target.protocol != "s3") {
        // A line end would end the FTP command that names the path and start another.
        if (holds_control_character(target.remote_path)) return fail("backup target address must not hold control characters");
        if (auto address = backup_target_address(target); !address) return fail(address.error());
        // FTP sends the user and the password as command lines: a line end in one would start
        // another command of its own.
        const auto login = backup_target_login(target);
        const auto breaks_line = [](std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; };
        if (target.protocol == "ftp" && login && (breaks_line(login->username) || breaks_line(login->password)))
            return fail("an ftp login must not hold a line break");
        return ok();
    }
    if (!is_aws_bucket_name(s3_bucket_address(target).bucket))
        return fail("s3 bucket must be a bucket name (letters, digits, \".\", \"-\" and \"_\") or an access point ARN, "
                    "before any \"/\" and key prefix");
    const std::string_view region = trim(target.s3_region);
    if (!region.empty() && !names_a_word(region)) return fail("s3 region must be one word, such as us-east-1");
    const std::string_view endpoint = trim(target.s3_endpoint);
    if (!endpoint.empty() && !is_http_url(endpoint))
        return fail("s3 endpoint must be an http:// or https:// address of a host name or an IP address (IPv6 in "
                    "brackets)");
    return ok();
}

namespace {

// The target's authority, its host written by `write_host`.
std::string written_authority(const BackupTarget& target, std::string (*write_host)(std::string_view)) {
    auto address = backup_target_address(target);
    std::string authority;
    if (address) {
        authority = write_host(address->host);
    } else {
        // Shown as stored, but never a login typed before the host.
        std::string_view stored = trim(target.endpoint);
        const std::size_t at = stored.substr(0, stored.find('/')).rfind('@');
        authority = std::string(at == std::string_view::npos ? stored : stored.substr(at + 1));
    }
    const std::uint16_t port = address ? address->port : target.port;
    if (port != 0) authority += ":" + std::to_string(port);
    return authority;
}

}  // namespace

std::string format_target_authority(const BackupTarget& target) { return written_authority(target, url_host); }

std::string remote_prefix(const BackupTarget& target) {
    std::string_view prefix = trim(target.remote_path);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return std::string(prefix);
}

std::string remote_directory(const BackupTarget& target) {
    const auto address = backup_target_address(target);
    const std::string prefix = remote_prefix(target);
    if (!address || address->path.empty()) return prefix;
    // The URL's path was "<endpoint path>/<prefix>", read from the "/" after its first one.
    std::string directory = address->path.substr(1) + "/" + prefix;
    while (directory.size() > 1 && directory.ends_with('/')) directory.pop_back();
    return directory;
}

std::string backup_target_location(const BackupTarget& target) {
    if (target.protocol == "s3") {
        const S3BucketAddress bucket = s3_bucket_address(target);
        std::string key = bucket.key_prefix + remote_prefix(target);
        while (key.ends_with('/')) key.pop_back();
        return "s3://" + bucket.bucket + (key.empty() ? "" : "/" + key);
    }
    const std::string directory = remote_directory(target);
    return written_authority(target, bracketed_host) + (directory.empty() ? "" : "/" + directory);
}

std::string percent_encode_path(std::string_view path) { return percent_encode(path, "/"); }

std::string remote_target_url(const BackupTarget& target) {
    const std::string directory = remote_directory(target);
    std::string url = target.protocol + "://" + format_target_authority(target) + "/";
    if (directory.empty() || directory == "/") return url + directory;
    return url + percent_encode_path(directory) + "/";
}

std::string remote_file_url(const BackupTarget& target, std::string_view file_name) {
    return remote_target_url(target) + percent_encode_path(file_name);
}

std::string remote_copy_path(const BackupTarget& target, std::string_view file_name) {
    const std::string directory = remote_directory(target);
    if (directory.empty()) return std::string(file_name);
    return directory + (directory == "/" ? "" : "/") + std::string(file_name);
}

std::string s3_object_key(const BackupTarget& target, std::string_view file_name) {
    const std::string prefix = remote_prefix(target);
    return s3_bucket_address(target).key_prefix + (prefix.empty() ? "" : prefix + "/") + std::string(file_name);
}

std::string s3_object_url(const BackupTarget& target, std::string_view file_name) {
    return "s3://" + s3_bucket_address(target).bucket + "/" + s3_object_key(target, file_name);
}

std::string ftp_delete_command(const BackupTarget& target, std::string_view file_name) {
    return "DELE " + remote_copy_path(target, file_name);
}

std::string sftp_server_path(const BackupTarget& target, std::string_view file_name) {
    const std::string directory = remote_directory(target);
    // The URL's path is "/<directory>/<file>": curl reads "/~" and "/~/..." from the home directory,
    // any other path from the root. A quoted command's path is taken as written, so the home's
    // files are named relative to it, as the server reads every relative path.
    if (directory == "~" || directory.starts_with("~/")) {
        std::string_view below_home = std::string_view(directory).substr(1);
        while (below_home.starts_with('/')) below_home.remove_prefix(1);
        return below_home.empty() ? std::string(file_name) : std::string(below_home) + "/" + std::string(file_name);
    }
    return "/" + remote_copy_path(target, file_name);
}

namespace {

// A copy's path as an SFTP quote command names the file the upload's URL names, in double
// quotes (so that it may hold blanks; a backslash or a quote inside is escaped).
std::string sftp_quoted_path(const BackupTarget& target, std::string_view file_name) {
    std::string quoted = "\"";
    for (char c : sftp_server_path(target, file_name)) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string sftp_delete_command(const BackupTarget& target, std::string_view file_name) {
    return "rm " + sftp_quoted_path(target, file_name);
}

std::string sftp_rename_command(const BackupTarget& target, std::string_view from, std::string_view to) {
    return "rename " + sftp_quoted_path(target, from) + " " + sftp_quoted_path(target, to);
}

std::string backup_partial_name(std::string_view archive_name) { return std::string(archive_name) + ".part"; }

std::string backup_archive_slug(std::string_view label) {
    std::string slug;
    for (char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80 && std::isalpha(byte)) slug += static_cast<char>(std::tolower(byte));
        else if ((byte < 0x80 && std::isdigit(byte)) || c == '-' || c == '_') slug += c;
        else if (slug.empty() || slug.back() != '-') slug += '-';
    }
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "backup";
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

std::string backup_archive_name(std::string_view label, std::uint64_t now, std::string_view format) {
    return backup_archive_slug(label) + "-" + std::to_string(now) + "." + std::string(format);
}

}  // namespace castellavor
