#include "lt/module.hpp"

LT_MODULE(bot, "lumora_trader.plugins.telegram.bot", m) {
    m.doc() = "not built yet";
}
