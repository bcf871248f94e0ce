#include "lt/module.hpp"

LT_MODULE(varnex, "lumora_trader.gateways.cqg.wrapper.varnex", m) {
    m.doc() = "not built yet";
}
