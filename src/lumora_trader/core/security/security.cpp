#include "lt/module.hpp"

LT_MODULE(security, "lumora_trader.core.security", m) {
    m.doc() = "not built yet";
}
