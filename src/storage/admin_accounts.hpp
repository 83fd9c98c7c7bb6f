#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace castellavor {

// One row of admin_users. Passwords never reach storage in clear: callers pass the hash.
struct AdminUser {
    std::int64_t id = 0;
    std::string username;
    std::string password_hash;
    std::uint64_t created_at_unix = 0;

    bool operator==(const AdminUser&) const = default;
};

// Adds the account unless the name is taken; true when a row was added. The insert and the
// answer are one statement run, so an account is never added without the caller knowing it.
Result<bool> create_initial_admin(const std::string& database_path, const std::string& username,
                                  const std::string& password_hash);

// The account with the lowest id, or none when there is no account.
Result<std::optional<AdminUser>> load_first_admin(const std::string& database_path);

// Renames the account and sets its hash; an id of no row changes nothing and succeeds.
Status update_admin_credentials(const std::string& database_path, std::int64_t id, const std::string& username,
                                const std::string& password_hash);

}  // namespace castellavor
