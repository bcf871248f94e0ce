// lumora_trader.core.security: the immutable instrument records Security, Stock, Currency,
// Commodity and Futures.
//
// Each class is made with the host's type() and passed through the host's
// dataclasses.dataclass(frozen=True), so constructor, text form, frozen-record errors and the
// kinds' generated equality and hash are the host's own. Only Security's identity rule is native.
#include <string>

#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "lt/module.hpp"

namespace {
namespace py = pybind11;

// code, then security_name, then the exchanges' values, joined by a short-circuit "and": the result
// is the first false comparison result itself. The other side's type is not tested.
py::object security_eq(py::object self, py::object other) {
    py::object r = lt::rich_compare(self.attr("code"), other.attr("code"), Py_EQ);
    if (!lt::truth(r)) return r;
    r = lt::rich_compare(self.attr("security_name"), other.attr("security_name"), Py_EQ);
    if (!lt::truth(r)) return r;
    return lt::rich_compare(self.attr("exchange").attr("value"), other.attr("exchange").attr("value"),
                            Py_EQ);
}

py::str formatted(const py::object& value) {
    return lt::steal_as<py::str>(PyObject_Format(value.ptr(), nullptr));
}

// hash("<security_name>|<code>|<exchange value>"), computed anew on every call.
py::object security_hash(py::object self) {
    py::str name = formatted(self.attr("security_name"));
    py::str code = formatted(self.attr("code"));
    py::str exchange = formatted(self.attr("exchange").attr("value"));
    py::str text = name + py::str("|") + code + py::str("|") + exchange;
    Py_hash_t h = PyObject_Hash(text.ptr());
    if (h == -1) throw py::error_already_set();
    return py::int_(static_cast<long long>(h));
}

py::dict annotations(std::initializer_list<std::pair<const char*, const char*>> fields) {
    py::dict out;
    for (auto [name, kind] : fields) out[name] = py::str(kind);
    return out;
}

void define_kind(py::module_& m, py::object frozen, py::object base, const char* name,
                 const char* doc, int lot_size, py::object exchange) {
    lt::ClassBuilder cls(m, name, py::make_tuple(base));
    cls.doc(doc);
    cls.attr("__annotations__", annotations({{"code", "str"},
                                             {"security_name", "str"},
                                             {"lot_size", "int"},
                                             {"exchange", "Exchange"}}));
    cls.attr("lot_size", py::int_(lot_size));
    cls.attr("exchange", std::move(exchange));
    // Takes only the record and does nothing.
    cls.def("__post_init__", {}, [](py::object) {});
    if (std::string_view(name) == "Futures") {
        // A class value only, not the field's default: records built without it hold None.
        cls.attr("expiry_date", py::str(""));
    }
    m.attr(name) = frozen(cls.build());
}

}  // namespace

LT_MODULE(security, "lumora_trader.core.security", m) {
    py::object dataclass = lt::import_from("dataclasses", "dataclass");
    py::object exchange = lt::import_from("lumora_trader.core.constants", "Exchange");
    m.attr("dataclass") = dataclass;
    m.attr("Exchange") = exchange;
    py::dict frozen_kw;
    frozen_kw["frozen"] = true;
    py::object frozen = dataclass(**frozen_kw);

    lt::ClassBuilder security(m, "Security");
    security.doc("Base class for different asset types");
    security.attr("__annotations__", annotations({{"code", "str"},
                                                  {"security_name", "str"},
                                                  {"lot_size", "int"},
                                                  {"exchange", "Exchange"},
                                                  {"expiry_date", "str"},
                                                  {"quote_currency", "str"}}));
    security.attr("lot_size", py::none());
    security.attr("exchange", py::none());
    security.attr("expiry_date", py::none());
    security.attr("quote_currency", py::str(""));
    security.def("__eq__", {"other"}, &security_eq);
    security.def("__hash__", {}, &security_hash);
    py::object base = frozen(security.build());
    m.attr("Security") = base;

    define_kind(m, frozen, base, "Stock", "Cash equity", 1, exchange.attr("SEHK"));
    define_kind(m, frozen, base, "Currency", "Foreign exchange", 1000, exchange.attr("IDEALPRO"));
    define_kind(m, frozen, base, "Commodity", "Commodity", 1000, exchange.attr("IDEALPRO"));
    define_kind(m, frozen, base, "Futures", "Futures", 1000, exchange.attr("SMART"));
}
