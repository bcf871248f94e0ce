#include "lt/module.hpp"

LT_MODULE(db, "lumora_trader.plugins.sqlite3.db", m) {
    m.doc() = "not built yet";
}
