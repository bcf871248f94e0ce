#include "lt/module.hpp"

LT_MODULE(metrics, "lumora_trader.plugins.analysis.metrics", m) {
    m.doc() = "not built yet";
}
