#include "backups/backup_addresses.hpp"

#include "util/text.hpp"

#include <cctype>

namespace castellavor {

std::string format_target_authority(const BackupTarget& target) {
    std::string authority(trim(target.endpoint));
    if (target.port != 0) authority += ":" + std::to_string(target.port);
    return authority;
}

std::string remote_prefix(const BackupTarget& target) {
    std::string_view prefix = trim(target.remote_path);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return std::string(prefix);
}

std::string percent_encode_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte < 0x80 && std::isalnum(byte)) || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || c == '/') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string remote_target_url(const BackupTarget& target) {
    const std::string prefix = remote_prefix(target);
    std::string url = target.protocol + "://" + format_target_authority(target) + "/";
    return prefix.empty() ? url : url + percent_encode_path(prefix) + "/";
}

std::string remote_file_url(const BackupTarget& target, std::string_view file_name) {
    return remote_target_url(target) + percent_encode_path(file_name);
}

std::string remote_copy_path(const BackupTarget& target, std::string_view file_name) {
    const std::string prefix = remote_prefix(target);
    return prefix.empty() ? std::string(file_name) : prefix + "/" + std::string(file_name);
}

std::string s3_object_url(const BackupTarget& target, std::string_view file_name) {
    return "s3://" + std::string(trim(target.s3_bucket)) + "/" + remote_copy_path(target, file_name);
}

std::string ftp_delete_command(const BackupTarget& target, std::string_view file_name) {
    return "DELE " + remote_copy_path(target, file_name);
}

namespace {

// A copy's path as SFTP quote commands read it. curl reads an SFTP URL's path from the root,
// and a quoted command's path from the home directory unless it begins with "/"; "/~/" means
// the home directory in both. In double quotes the path may hold blanks; a backslash or a
// quote inside is escaped.
std::string sftp_quoted_path(const BackupTarget& target, std::string_view file_name) {
    std::string quoted = "\"/";
    for (char c : remote_copy_path(target, file_name)) {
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
