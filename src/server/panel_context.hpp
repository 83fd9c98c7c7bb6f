#pragma once

#include <string>

namespace castellavor {

// What the panel's router and handlers use of the serving process's shared state. One instance
// per process, shared by every connection thread. The service's AppContext takes its place:
// it holds these members under the same names.
struct PanelContext {
    std::string db_path;
};

}  // namespace castellavor
