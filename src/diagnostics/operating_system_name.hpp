#pragma once

// The operating system's name for the server-health report: os-release's pretty name, or its
// name and version, else what `uname -sr` prints, else "Linux".

#include <optional>
#include <string>
#include <string_view>

namespace castellavor {

// The name an os-release text gives; nothing when it has no usable keys.
std::optional<std::string> os_name_from_os_release(std::string_view text);

std::string operating_system_name(const std::string& os_release_path = "/etc/os-release",
                                  const std::string& uname_program = "uname");

}  // namespace castellavor
