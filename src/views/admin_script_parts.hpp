#pragma once

#include <string_view>

// Pieces of the admin script, joined by render_admin_script inside one function scope. Each
// piece may use what the common piece defines: `texts` (the localized texts by number, 1-14),
// `byId`, `eachOf`, `escapeHtml`, `slugOf`, `checkIdFromLabel`, `fieldsNamed`, `fieldText`, `writeField`, `enabledValue`,
// `setShown`, `selectWithOption`, `detectImportType`, `fnv1a32`, `suggestedInterfaceName`; the
// builder piece adds `updateForwardRows` and the `init*` functions it runs. Other pieces must not
// declare these names again.
namespace castellavor::admin_script {

// Common steps shared by every feature.
std::string_view common_steps();

// Monitor builder, forwarding rows, theme preset and colours, branding upload.
std::string_view builder_and_forms();

// Analytics dialog, tunnel diagnostics dialog, the tunnel peer keys dialog, live metrics refresh.
std::string_view analytics_diagnostics_and_live_metrics();

}  // namespace castellavor::admin_script
