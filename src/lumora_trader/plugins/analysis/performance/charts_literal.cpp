#include "charts_literal.hpp"

#include "charts.hpp"

#include <optional>

#include "charts_text.hpp"
#include "lt/host.hpp"
#include "statistics_literal.hpp"

namespace lt_performance {

namespace {

using literal::host_literal_eval;

// The value of a literal text when the native reader is certain of it.
std::optional<py::object> native_literal(std::string_view text) {
    // One tree per thread: building host objects can run host code that switches threads.
    thread_local literal::Tree tree;
    if (!tree.parse(text)) return std::nullopt;
    return tree.to_host(tree.root());
}

}  // namespace

std::string text_of(py::handle value) {
    return lt::utf8(PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value) : py::str(value));
}

py::object decode_literal_text(std::string_view text) {
    if (auto v = native_literal(text)) return *v;
    return host_literal_eval(lt::str_from_utf8(text));
}

py::object decode_literal(py::handle cell) {
    if (auto s = lt::utf8_view(cell)) {
        if (auto v = native_literal(*s)) return *v;
    }
    return host_literal_eval(cell);
}

py::object string_to_numbers_value(py::handle x) {
    py::str text = PyUnicode_Check(x.ptr()) ? py::reinterpret_borrow<py::str>(x) : py::str(x);
    std::optional<std::string_view> s = lt::utf8_view(text);
    if (!s) {
        // Lone surrogates: the same rule on the carried bytes; the host parses (and refuses).
        const std::string bytes = lt::utf8(text);
        std::string replaced;
        if (!text::replace_bare_nan(bytes, replaced)) return host_literal_eval(text);
        return host_literal_eval(lt::str_from_utf8(replaced));
    }
    std::string replaced;
    if (!text::replace_bare_nan(*s, replaced)) {
        if (auto v = native_literal(*s)) return *v;
        return host_literal_eval(text);
    }
    if (auto v = native_literal(replaced)) return *v;
    return host_literal_eval(lt::str_from_utf8(replaced));
}

}  // namespace lt_performance
