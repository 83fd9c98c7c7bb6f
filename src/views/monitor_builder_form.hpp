#pragma once

#include "model/ui_language.hpp"
#include "network_controls/host_addresses.hpp"
#include "pages/typed_form.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castellavor {

// The monitor builder: one form posting to /admin/checks/save that holds the panels of every
// kind, in a simple and an advanced view; the page script shows the chosen kind's panels and
// submits only their fields. The field names are the ones the monitor form reader reads.
// After a refused save (`typed`, its post) the form comes back holding what was posted, secrets
// excepted, and editing the monitor it was editing (its original_check_id). Appends the form to
// `out`.
void render_monitor_builder(std::string& out, UiLanguage language, std::string_view return_to,
                            const std::vector<HostAddressEntry>& entries,
                            const std::optional<TypedForm>& typed = std::nullopt);

}  // namespace castellavor
