#pragma once

#include "app/app_context.hpp"
#include "storage/settings.hpp"
#include "util/result.hpp"

#include <memory>

namespace castellavor {

// The settings as stored now, read again only after the database changed (load_settings otherwise).
Result<std::shared_ptr<const AppSettings>> current_settings(const AppContext& context);

}  // namespace castellavor
