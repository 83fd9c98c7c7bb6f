/*
 * Serves the system metric cards as an HTML fragment: each request samples against the counters
 * left by the one before, stores the new counters for the next, then renders. A failed lock or
 * sample goes through one shared error path instead.
 */
#include "handlers/live_system_fragment.hpp"

#include "views/html.hpp"
#include "views/metric_cards.hpp"

#include <optional>

namespace castellavor {
namespace {

HttpResponse live_fragment_error(UiLanguage language, const std::string& error) {
    HttpResponse response = html_response(render_metric_cards(std::nullopt, language) +
                                          "<div class=\"inline-alert inline-alert--danger\">" + escape_html(error) +
                                          "</div>");
    response.status = 500;
    return response;
}

}  // namespace

HttpResponse handle_live_system_fragment(AppContext& context, UiLanguage language, const SystemMetricSources& sources) {
    std::optional<SystemSample> sample;
    {
        // Sampling under the lock keeps the stored counters those of the sample taken.
        auto state = context.live_dashboard.lock();
        if (!state) return live_fragment_error(language, state.error());
        auto reading =
            sample_system_metrics((*state)->previous_cpu_counters, (*state)->previous_network_counters, sources);
        // Returning here skips both counter stores below, so a failed sample does not replace the
        // baseline of the next request.
        if (!reading) return live_fragment_error(language, reading.error());
        (*state)->previous_cpu_counters = reading->cpu;
        (*state)->previous_network_counters = reading->net;
        sample = reading->sample;
    }
    // Rendered after the block has released the lock, which is why the sample is copied out to a
    // variable declared before it.
    return html_response(render_metric_cards(sample, language));
}

}  // namespace castellavor
