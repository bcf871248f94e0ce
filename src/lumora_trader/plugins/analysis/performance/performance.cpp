#include "lt/module.hpp"

LT_MODULE(performance, "lumora_trader.plugins.analysis.performance", m) {
    m.doc() = "not built yet";
}
