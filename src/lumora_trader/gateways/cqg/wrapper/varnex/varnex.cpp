// The CQG bridge module: what loading it does, and the class VARNEX.
#include "bridge.hpp"
#include "lt/module.hpp"

namespace {
namespace py = pybind11;

// `from <module> import <name>` with the host's failure: an ImportError naming both.
py::object from_import(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = py::getattr(mod, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
    std::string message =
        std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")";
    PyErr_SetImportError(py::str(message).ptr(), py::str(module).ptr(), file.ptr());
    throw py::error_already_set();
}

}  // namespace

LT_MODULE(varnex, "lumora_trader.gateways.cqg.wrapper.varnex", m) {
    py::options options;
    options.disable_function_signatures();
    varnex::bind_globals(m);

    // The host's standard library.
    m.attr("threading") = py::module_::import("threading");
    m.attr("time") = py::module_::import("time");
    m.attr("datetime") = from_import("datetime", "datetime");
    m.attr("replace") = from_import("dataclasses", "replace");

    // pytz, then pywin32's automation client, reached later as win32com.client.
    m.attr("pytz") = py::module_::import("pytz");
    py::module_::import("win32com.client");
    m.attr("win32com") = py::module_::import("win32com");

    // The framework.
    m.attr("Order") = from_import("lumora_trader.core.order", "Order");
    m.attr("Direction") = from_import("lumora_trader.core.constants", "Direction");
    m.attr("OrderType") = from_import("lumora_trader.core.constants", "OrderType");
    m.attr("OrderStatus") = from_import("lumora_trader.core.constants", "OrderStatus");
    m.attr("PositionData") = from_import("lumora_trader.core.position", "PositionData");
    m.attr("AccountBalance") = from_import("lumora_trader.core.balance", "AccountBalance");
    m.attr("Quote") = from_import("lumora_trader.core.data", "Quote");
    m.attr("OrderBook") = from_import("lumora_trader.core.data", "OrderBook");
    m.attr("Bar") = from_import("lumora_trader.core.data", "Bar");
    m.attr("BaseGateway") = from_import("lumora_trader.gateways", "BaseGateway");

    m.attr("safe_call") = from_import("lumora_trader.core.utility", "safe_call");

    const char* environment = "lumora_trader.gateways.cqg.wrapper.CELEnvironment";
    m.attr("CELSinkBase") = from_import(environment, "CELSinkBase");
    m.attr("Trace") = from_import(environment, "Trace");
    m.attr("AssertMessage") = from_import(environment, "AssertMessage");

    // Read by every wait at the moment it starts, so rebinding it takes effect at once.
    m.attr("TIMEOUT") = py::int_(10);
    m.attr("TIMEZONE") = m.attr("pytz").attr("timezone")("Asia/Hong_Kong");
    // CQG's marker of a missing bar value.
    m.attr("INVALID_VALUE") = py::int_(-2147483648LL);
    m.attr("lock") = m.attr("threading").attr("Lock")();

    lt::ClassBuilder cls(m, "VARNEX", py::make_tuple(m.attr("CELSinkBase")));
    cls.doc("CQG Integrated Client API");
    py::dict ns = cls.ns();
    varnex::add_session_methods(ns);
    varnex::add_lookup_methods(ns);
    varnex::add_bar_methods(ns);
    varnex::add_data_error_event(ns);
    varnex::add_connection_events(ns);
    cls.build();

    varnex::add_lookup_functions(m);
}
