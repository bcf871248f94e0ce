#include "lt/module.hpp"

LT_MODULE(utility, "lumora_trader.core.utility", m) {
    m.doc() = "not built yet";
}
