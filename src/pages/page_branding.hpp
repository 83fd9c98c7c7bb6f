/*
 * Declares the step that takes a page's branding from the settings.
 */
#pragma once

#include "model/page_branding.hpp"
#include "storage/settings.hpp"

namespace castellavor {

PageBranding page_branding_from_settings(const AppSettings& settings);

}  // namespace castellavor
