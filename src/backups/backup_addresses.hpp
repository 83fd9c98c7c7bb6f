#pragma once

#include "storage/backup_tables.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// Where a target's copies live. Retention rebuilds these from the target's current settings, so
// a copy is looked for where the target points now.

// A user name and password as curl sends them.
struct BackupLogin {
    std::string username;
    std::string password;
};

// A target's server as the transfer programs reach it: the host (an IPv6 address without its
// brackets), the port (0 for the protocol's own), the path typed after the host (percent-decoded,
// from its "/" on; empty when none) and a login typed before it ("user:password@").
struct BackupTargetAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::optional<BackupLogin> login;
};

// The trimmed endpoint read as curl read the URL an earlier version built from it: an optional
// "user[:password]@", a host name or an IP address (IPv6 bare or in brackets), an optional ":" and
// port, an optional path; and the port field. Errors: an endpoint that is none of these (a "?" or
// "#" would have ended curl's path), and a port in both that differs.
Result<BackupTargetAddress> backup_target_address(const BackupTarget& target);

// The login the transfer uses: the username and password fields when either is not blank (curl
// let them override a login in the URL), else the endpoint's login; none without either.
std::optional<BackupLogin> backup_target_login(const BackupTarget& target);

// The bucket of an S3 target and the key prefix typed after it, as aws splits "s3://<field>/...":
// at the first "/" ("bkt/pre" is bucket "bkt", prefix "pre/"), or after the access point's name
// of an ARN. The prefix keeps what follows the "/" as typed, and its own "/" at the end.
struct S3BucketAddress {
    std::string bucket;
    std::string key_prefix;
};
S3BucketAddress s3_bucket_address(const BackupTarget& target);

// Every field of a target that reaches a program, checked as that program reads it: the
// address of an FTP or SFTP target (above); the bucket (as aws takes bucket names: letters,
// digits, ".", "-" and "_", or an access point ARN; a key prefix may follow), the region (a
// word) and the endpoint URL (http or https with such a host and port) of an S3 one. The error
// names the field.
Status check_backup_target(const BackupTarget& target);

// The authority of the target's URLs: its host as a URL writes it (url_host), then ":<port>"
// unless the port is 0; an address that does not read (refused before any transfer) as stored,
// without a login before the host.
std::string format_target_authority(const BackupTarget& target);

// The directory of an FTP or SFTP target's copies below the login directory, as curl read the
// URL "<authority><endpoint path>/<remote prefix>/": the endpoint's path and the remote prefix,
// the "/" that ends the authority left out, no "/" at the end; "" for the login directory itself.
// It begins with "/" where that URL's path did with "//" (curl's absolute path).
std::string remote_directory(const BackupTarget& target);

// Where the target table shows a target stores: "s3://<bucket>/<key prefix><remote prefix>" or
// "<authority>/<directory>" (an IPv6 host's zone as written), without a "/" at the end.
std::string backup_target_location(const BackupTarget& target);

// The trimmed remote path without any leading or trailing "/".
std::string remote_prefix(const BackupTarget& target);

// Every byte of a path but "/" and the unreserved characters of URLs (letters, digits, "-",
// ".", "_", "~") as "%XX", so that "#", "?", blanks and non-ASCII names reach the server as
// written instead of ending the path or failing the URL.
std::string percent_encode_path(std::string_view path);

// "<protocol>://<authority>/<directory>/", or "<protocol>://<authority>/" for an empty directory;
// the directory percent-encoded.
std::string remote_target_url(const BackupTarget& target);

// The directory URL followed by the percent-encoded file name.
std::string remote_file_url(const BackupTarget& target, std::string_view file_name);

// A copy's path on an FTP or SFTP target as commands after login name it: "<directory>/<file>",
// or "<file>" for an empty directory.
std::string remote_copy_path(const BackupTarget& target, std::string_view file_name);

// A copy's S3 object key: "<key prefix><prefix>/<file>", or "<key prefix><file>" for an empty
// prefix.
std::string s3_object_key(const BackupTarget& target, std::string_view file_name);

// "s3://<bucket>/<object key>": for every bucket field, what an earlier version built as
// "s3://<trimmed field>/<prefix>/<file>".
std::string s3_object_url(const BackupTarget& target, std::string_view file_name);

// The FTP command that removes a copy. curl sends it right after login, before it changes into
// the URL's directory, so the name is given relative to the login directory, as the upload's
// URL is.
std::string ftp_delete_command(const BackupTarget& target, std::string_view file_name);

// A copy's path on an SFTP target as the server reads the upload's URL: "/<directory>/<file>"
// from the root, but "<below home>/<file>" (relative, so from the home directory) for a
// directory of "~" or "~/...", which curl reads from the home directory in a URL and literally in
// a quoted command.
std::string sftp_server_path(const BackupTarget& target, std::string_view file_name);

// The SFTP command that removes a copy: "rm \"<server path>\"", the file the upload's URL names.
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
