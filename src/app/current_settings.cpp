/*
 * Reads settings through the context's cache, which gets load_settings on the same path as loader.
 */
#include "app/current_settings.hpp"

namespace castellavor {

Result<std::shared_ptr<const AppSettings>> current_settings(const AppContext& context) {
    return context.settings_cache.get(context.db_path, [&context] { return load_settings(context.db_path); });
}

}  // namespace castellavor
