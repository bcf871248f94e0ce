// The CQG bridge module: what loading it does, and the class VARNEX.
#include "bridge.hpp"
#include "lt/module.hpp"

#include <stdexcept>

namespace {
namespace py = pybind11;

// The methods of VARNEX in the order of the class.
const char* const kClassOrder[] = {
    "__init__", "Init", "Logon", "Logoff",
    "get_instrument_from_cqg_symbol", "get_timedbars_from_cqg_symbol", "get_ticks_from_cqg_symbol",
    "get_account_from_gwaccountid",
    "subscribe_quote", "unsubscribe_quote", "subscribe_orderbook", "unsubscribe_orderbook",
    "subscribe_bar", "unsubscribe_bar",
    "subscribe_account_and_positions", "unsubscribe_account_and_positions",
    "update_account_balance", "update_positions", "get_subscribe_bars_data",
    "OnDataError", "OnInstrumentResolved", "OnInstrumentChanged",
    "OnTicksResolved", "OnTicksAdded", "OnTicksRemoved",
    "OnTimedBarsResolved", "OnTimedBarsAdded", "OnTimedBarsUpdated", "OnTimedBarsRemoved",
    "dumpBar", "place_order", "cancel_order", "OnAccountChanged", "OnOrderChanged",
    "OnGWConnectionStatusChanged", "OnDataConnectionStatusChanged",
};

}  // namespace

// The body runs once, when the host imports the module. Any import below that fails aborts the
// load.
LT_MODULE(varnex, "lumora_trader.gateways.cqg.wrapper.varnex", m) {
    py::options options;
    options.disable_function_signatures();
    varnex::bind_globals(m);

    // The host's standard library.
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    m.attr("datetime") = lt::import_from("datetime", "datetime");
    m.attr("replace") = lt::import_from("dataclasses", "replace");

    // pytz, then pywin32's automation client, reached later as win32com.client.
    m.attr("pytz") = py::module_::import("pytz");
    // Importing the submodule first makes client an attribute of the win32com package that is
    // bound next.
    py::module_::import("win32com.client");
    m.attr("win32com") = py::module_::import("win32com");

    // The framework.
    m.attr("Order") = lt::import_from("lumora_trader.core.order", "Order");
    m.attr("Direction") = lt::import_from("lumora_trader.core.constants", "Direction");
    m.attr("OrderType") = lt::import_from("lumora_trader.core.constants", "OrderType");
    m.attr("OrderStatus") = lt::import_from("lumora_trader.core.constants", "OrderStatus");
    m.attr("PositionData") = lt::import_from("lumora_trader.core.position", "PositionData");
    m.attr("AccountBalance") = lt::import_from("lumora_trader.core.balance", "AccountBalance");
    m.attr("Quote") = lt::import_from("lumora_trader.core.data", "Quote");
    m.attr("OrderBook") = lt::import_from("lumora_trader.core.data", "OrderBook");
    m.attr("Bar") = lt::import_from("lumora_trader.core.data", "Bar");
    m.attr("BaseGateway") = lt::import_from("lumora_trader.gateways", "BaseGateway");

    m.attr("safe_call") = lt::import_from("lumora_trader.core.utility", "safe_call");

    const char* environment = "lumora_trader.gateways.cqg.wrapper.CELEnvironment";
    m.attr("CELSinkBase") = lt::import_from(environment, "CELSinkBase");
    m.attr("Trace") = lt::import_from(environment, "Trace");
    m.attr("AssertMessage") = lt::import_from(environment, "AssertMessage");

    // Read by every wait at the moment it starts, so rebinding it takes effect at once.
    m.attr("TIMEOUT") = py::int_(10);
    m.attr("TIMEZONE") = m.attr("pytz").attr("timezone")("Asia/Hong_Kong");
    // CQG's marker of a missing bar value.
    m.attr("INVALID_VALUE") = py::int_(-2147483648LL);
    m.attr("lock") = m.attr("threading").attr("Lock")();

    // VARNEX derives from CELSinkBase, so that base has to be imported above before this line.
    lt::ClassBuilder cls(m, "VARNEX", py::make_tuple(m.attr("CELSinkBase")));
    cls.doc("CQG Integrated Client API");
    py::dict pool;
    varnex::add_session_methods(pool);
    varnex::add_lookup_methods(pool);
    varnex::add_market_data_methods(pool);
    varnex::add_bar_methods(pool);
    varnex::add_order_methods(pool);
    varnex::add_account_methods(pool);
    py::dict ns = cls.ns();
    // Each name is moved from the pool into the class namespace in the class order. A name listed
    // here that no add_ function put in the pool raises KeyError at the pool read, and a pooled
    // name left out of the list is caught by the check below.
    for (const char* name : kClassOrder) {
        ns[name] = pool[name];
        PyDict_DelItemString(pool.ptr(), name);
    }
    if (!pool.empty()) throw std::logic_error("VARNEX: a method is missing from the class order");
    // The class is built only once its namespace holds every method.
    cls.build();

    // Added after the class, as module-level functions, so global() finds them when events call
    // them.
    varnex::add_lookup_functions(m);
}
