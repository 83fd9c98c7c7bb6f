#pragma once

// What the monitor form and its save and delete handlers ask of the tunnel manager: a default
// interface name, the protocol's remaining defaults, the identity whose change needs a teardown,
// and the teardown itself. Held as one record so the handlers can be tested with a recording
// stand-in and the tunnel manager's own calls plug in at one place.

#include "app/app_context.hpp"
#include "model/check_values.hpp"
#include "model/tunnel_check.hpp"
#include "util/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>

namespace castellavor {

struct TunnelMonitorServices {
    std::function<std::string(const std::optional<std::string>& interface, TunnelProtocol protocol,
                              const std::string& id)>
        default_interface_name;
    std::function<Status(TunnelCheck& check)> fill_defaults;
    std::function<nlohmann::json(const TunnelCheck& check)> identity_json;
    std::function<Status(AppContext& context, const TunnelCheck& check)> teardown;
};

// The services the serving process uses.
const TunnelMonitorServices& tunnel_monitor_services();

}  // namespace castellavor
