#pragma once

#include "storage/backup_tables.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace castellavor {

// Where a target's copies live. Retention rebuilds these from the target's current settings, so
// a copy is looked for where the target points now.

// A target's server as the transfer programs reach it: the host (an IPv6 address without its
// brackets) and the port, 0 for the protocol's own.
struct BackupTargetAddress {
    std::string host;
    std::uint16_t port = 0;
};

// The trimmed endpoint read as a host name or an IP address (IPv6 bare or in brackets), or as
// such a host, ":" and a port, as an earlier version stored what was typed so; and the port
// field. Errors: an endpoint that is none of these, and a port in both that differs.
Result<BackupTargetAddress> backup_target_address(const BackupTarget& target);

// Every field of a target that reaches a program, checked as that program reads it: the
// address of an FTP or SFTP target (above); the bucket (no "/", blank or unseen character: it
// opens the object's path), the region (a word) and the endpoint URL (http or https with such a
// host and port) of an S3 one. The error names the field.
Status check_backup_target(const BackupTarget& target);

// The authority of the target's URLs: its host, an IPv6 address in brackets, then ":<port>"
// unless the port is 0; an address that does not read (refused before any transfer) as stored.
std::string format_target_authority(const BackupTarget& target);

// The trimmed remote path without any leading or trailing "/".
std::string remote_prefix(const BackupTarget& target);

// Every byte of a path but "/" and the unreserved characters of URLs (letters, digits, "-",
// ".", "_", "~") as "%XX", so that "#", "?", blanks and non-ASCII names reach the server as
// written instead of ending the path or failing the URL.
std::string percent_encode_path(std::string_view path);

// "<protocol>://<authority>/<prefix>/", or "<protocol>://<authority>/" for an empty prefix;
// the prefix percent-encoded.
std::string remote_target_url(const BackupTarget& target);

// The directory URL followed by the percent-encoded file name.
std::string remote_file_url(const BackupTarget& target, std::string_view file_name);

// "<prefix>/<file>", or "<file>" for an empty prefix: a copy's path below the server's root
// (as commands after login name it), or its S3 object key.
std::string remote_copy_path(const BackupTarget& target, std::string_view file_name);

// "s3://<bucket>/<prefix>/<file>", or "s3://<bucket>/<file>" for an empty prefix.
std::string s3_object_url(const BackupTarget& target, std::string_view file_name);

// The FTP command that removes a copy. curl sends it right after login, before it changes into
// the URL's directory, so the name is given relative to the login directory, as the upload's
// URL is.
std::string ftp_delete_command(const BackupTarget& target, std::string_view file_name);

// The SFTP command that removes a copy: the upload URL's own path, "rm \"/<prefix>/<file>\""
// (a prefix of "~/..." stays relative to the home directory, as in the URL).
std::string sftp_delete_command(const BackupTarget& target, std::string_view file_name);

// The SFTP command that renames a copy, both paths written as for the delete.
std::string sftp_rename_command(const BackupTarget& target, std::string_view from, std::string_view to);

// The name an FTP or SFTP upload writes until the whole archive is there: "<archive>.part", so
// that a cut upload never leaves a file that passes for a backup.
std::string backup_partial_name(std::string_view archive_name);

// The archive's slug: ASCII letters in lower case, digits, "-" and "_" kept, every other
// character one "-" unless one was just written; leading and trailing "-" removed; "backup"
// when nothing is left.
std::string backup_archive_slug(std::string_view label);

// "<slug>-<now>.<format>", the format exactly as stored.
std::string backup_archive_name(std::string_view label, std::uint64_t now, std::string_view format);

}  // namespace castellavor
