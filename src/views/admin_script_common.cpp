#include "views/admin_script_parts.hpp"

namespace castellavor::admin_script {

std::string_view common_steps() {
    return R"JS(
  function byId(id) {
    return document.getElementById(id);
  }

  // The same rule as the server's HTML escaping; null and undefined become empty text.
  function escapeHtml(value) {
    if (value === null || value === undefined) return "";
    return String(value)
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&#39;");
  }
)JS";
}

}  // namespace castellavor::admin_script
