/*
 * Answers the settings question through the service's cache, with load_settings as the loader for
 * its database path.
 */
#include "storage/service_record.hpp"

namespace castellavor {

Result<std::shared_ptr<const AppSettings>> current_settings(const ServiceRecord& service) {
    return service.settings_cache.get(service.stored_part_keys, service.db_path, [&service] { return load_settings(service.db_path); });
}

}  // namespace castellavor
