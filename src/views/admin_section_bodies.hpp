#pragma once

#include "model/admin_section.hpp"
#include "model/ui_language.hpp"
#include "pages/admin_page_model.hpp"

#include <string>
#include <string_view>

namespace castellavor {

// What a section body may draw on: the model, the page's language and section, its form return
// path, and the pieces the shell builds once for every page.
struct AdminSectionView {
    const AdminPageModel& model;
    UiLanguage language;
    AdminSection section;
    std::string return_path;             // section_return_path of the page
    std::string_view metric_cards;       // render_metric_cards of the latest stored sample
    std::string_view reverse_proxy_snippet;
};

// The main-column body of the page's section: one renderer per section, chosen here.
std::string render_admin_section_body(const AdminSectionView& view);

// The body of a section whose content has not been built: its heading over an empty card.
std::string render_section_without_content(const AdminSectionView& view);

}  // namespace castellavor
