#include "charts_literal.hpp"

#include <optional>

#include "charts_text.hpp"
#include "lt/host.hpp"
#include "statistics_literal.hpp"

namespace lt_performance {

namespace {

py::object host_literal_eval(py::handle cell) {
    static const char* kModule = "lumora_trader.plugins.analysis.performance";
    return lt::module_attr(kModule, "literal_eval")(cell);
}

// The value of a literal text when the native reader is certain of it.
std::optional<py::object> native_literal(std::string_view text) {
    // One tree per thread: building host objects can run host code that switches threads.
    thread_local literal::Tree tree;
    if (!tree.parse(text)) return std::nullopt;
    return tree.to_host(tree.root());
}

}  // namespace

bool utf8_view(py::handle text, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(p, static_cast<size_t>(n));
    return true;
}

py::str make_str(std::string_view bytes) {
    PyObject* s =
        PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string text_of(py::handle value) {
    py::str s = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value) : py::str(value);
    std::string_view v;
    if (utf8_view(s, v)) return std::string(v);
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    auto bytes = py::reinterpret_steal<py::bytes>(b);
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::object decode_literal_text(std::string_view text) {
    if (auto v = native_literal(text)) return *v;
    return host_literal_eval(make_str(text));
}

py::object decode_literal(py::handle cell) {
    if (PyUnicode_Check(cell.ptr())) {
        std::string_view s;
        if (utf8_view(cell, s)) {
            if (auto v = native_literal(s)) return *v;
        }
    }
    return host_literal_eval(cell);
}

py::object string_to_numbers_value(py::handle x) {
    py::str text = PyUnicode_Check(x.ptr()) ? py::reinterpret_borrow<py::str>(x) : py::str(x);
    std::string_view s;
    if (!utf8_view(text, s)) {
        // Lone surrogates: the same rule on the carried bytes; the host parses (and refuses).
        const std::string bytes = text_of(text);
        std::string replaced;
        if (!text::replace_bare_nan(bytes, replaced)) return host_literal_eval(text);
        return host_literal_eval(make_str(replaced));
    }
    std::string replaced;
    if (!text::replace_bare_nan(s, replaced)) {
        if (auto v = native_literal(s)) return *v;
        return host_literal_eval(text);
    }
    if (auto v = native_literal(replaced)) return *v;
    return host_literal_eval(make_str(replaced));
}

}  // namespace lt_performance
