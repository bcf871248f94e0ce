#include "charts_literal.hpp"

#include <optional>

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
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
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
        // Not encodable: the host's own replace and parse give the answer (or the error).
        return host_literal_eval(text.attr("replace")("nan", "None"));
    }
    std::string replaced;
    size_t from = 0;
    for (size_t at = s.find("nan"); at != std::string_view::npos; at = s.find("nan", from)) {
        replaced.append(s, from, at - from);
        replaced += "None";
        from = at + 3;
    }
    if (from == 0 && replaced.empty()) {
        if (auto v = native_literal(s)) return *v;
        return host_literal_eval(text);
    }
    replaced.append(s, from, std::string_view::npos);
    if (auto v = native_literal(replaced)) return *v;
    return host_literal_eval(make_str(replaced));
}

}  // namespace lt_performance
