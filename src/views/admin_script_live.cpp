#include "views/admin_script_parts.hpp"

namespace castellavor::admin_script {

std::string_view analytics_diagnostics_and_live_metrics() {
    return "";
}

}  // namespace castellavor::admin_script
