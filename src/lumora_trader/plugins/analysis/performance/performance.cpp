// The analysis module: strategy statistics (PerformanceCTA) and the performance charts.
// Load order: dependencies, then the class (metrics, constructor, statistics), then the charts.
#include "lt/host.hpp"
#include "lt/module.hpp"
#include "charts.hpp"
#include "performance_setup.hpp"
#include "statistics.hpp"

LT_MODULE(performance, lt_performance::kModule, m) {
    lt_performance::bind_dependencies(m);

    lt::ClassBuilder cls(m, "PerformanceCTA");
    cls.doc("Performance of CTA strategies");
    lt_performance::add_construction(m, cls);    // metrics, __init__
    lt_performance::register_statistics(cls);    // calc_statistics, save
    cls.build();

    // The chart functions are defined here, after the class, in their load order.
    lt_performance::register_charts(m);
}
