#include "lt/host.hpp"
#include "lt/module.hpp"
#include "statistics.hpp"

LT_MODULE(performance, "lumora_trader.plugins.analysis.performance", m) {
    lt::ClassBuilder cls(m, "PerformanceCTA");
    lt_performance::register_statistics(cls);
    cls.build();
}
