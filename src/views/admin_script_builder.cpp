#include "views/admin_script_parts.hpp"

namespace castellavor::admin_script {

std::string_view builder_and_forms() {
    return "";
}

}  // namespace castellavor::admin_script
