#pragma once

#include "app/app_context.hpp"
#include "model/ui_language.hpp"
#include "probes/system_metrics.hpp"
#include "http/http_message.hpp"

namespace castellavor {

// GET /admin/live/system: the metric cards of a fresh sample, measured against the counters of
// the previous live request (kept in the context, apart from the monitor cycle's). Never fails:
// an error is a 500 with the empty-state cards and the escaped error.
HttpResponse handle_live_system_fragment(AppContext& context, UiLanguage language,
                                         const SystemMetricSources& sources = {});

}  // namespace castellavor
