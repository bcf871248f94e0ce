#include "charts_literal.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>

#include "lt/host.hpp"

namespace lt_performance {

namespace {

constexpr int kMaxDepth = 100;  // deeper cells go to the host, which has its own limits

bool ident_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c >= 0x80;
}

// Recursive-descent reader over UTF-8 bytes. `fail()` means "not certain": the caller asks the
// host, never raises on its own account.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    std::optional<py::object> top() {
        skip();
        std::optional<py::object> v = value(0);
        if (!v) return std::nullopt;
        skip();
        if (i_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }

    std::optional<py::object> value(int depth) {
        if (depth > kMaxDepth || i_ >= s_.size()) return std::nullopt;
        const char c = s_[i_];
        if (c == '[') return list(depth);
        if (c == '{') return dict(depth);
        if (c == '\'' || c == '"') return text();
        if (c == '-' || c == '+') {
            ++i_;
            skip();
            if (i_ >= s_.size() || !(std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.'))
                return std::nullopt;
            return number(c == '-');
        }
        if ((c >= '0' && c <= '9') || c == '.') return number(false);
        return name();
    }

    std::optional<py::object> list(int depth) {
        ++i_;  // '['
        py::list out;
        skip();
        if (peek(']')) {
            ++i_;
            return out;
        }
        while (true) {
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            out.append(*v);
            skip();
            if (peek(',')) {
                ++i_;
                skip();
                if (peek(']')) {
                    ++i_;
                    return out;
                }
                continue;
            }
            if (peek(']')) {
                ++i_;
                return out;
            }
            return std::nullopt;
        }
    }

    std::optional<py::object> dict(int depth) {
        ++i_;  // '{'
        py::dict out;
        skip();
        if (peek('}')) {
            ++i_;
            return out;
        }
        while (true) {
            auto k = value(depth + 1);
            if (!k) return std::nullopt;
            skip();
            if (!peek(':')) return std::nullopt;  // a set, or not a literal
            ++i_;
            skip();
            auto v = value(depth + 1);
            if (!v) return std::nullopt;
            if (PyDict_SetItem(out.ptr(), k->ptr(), v->ptr()) < 0) {
                PyErr_Clear();  // unhashable key: the host reports it
                return std::nullopt;
            }
            skip();
            if (peek(',')) {
                ++i_;
                skip();
                if (peek('}')) {
                    ++i_;
                    return out;
                }
                continue;
            }
            if (peek('}')) {
                ++i_;
                return out;
            }
            return std::nullopt;
        }
    }

    // A plain one-line quoted text without escapes; triple quotes and adjacent texts (which the
    // host joins) are left to the host.
    std::optional<py::object> text() {
        const char q = s_[i_];
        const size_t begin = i_ + 1;
        size_t j = begin;
        while (j < s_.size() && s_[j] != q) {
            const char c = s_[j];
            if (c == '\\' || c == '\n' || c == '\r' || c == '\0') return std::nullopt;
            ++j;
        }
        if (j >= s_.size()) return std::nullopt;
        if (j == begin && j + 1 < s_.size() && s_[j + 1] == q) return std::nullopt;  // '''
        i_ = j + 1;
        size_t k = i_;
        while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
        if (k < s_.size() && (s_[k] == '\'' || s_[k] == '"' || ident_byte(s_[k])))
            return std::nullopt;
        return make_str(s_.substr(begin, j - begin));
    }

    std::optional<py::object> number(bool negative) {
        const size_t begin = i_;
        size_t j = i_;
        auto digits = [&] {
            size_t n = 0;
            while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j, ++n;
            return n;
        };
        const size_t int_digits = digits();
        bool is_float = false;
        if (j < s_.size() && s_[j] == '.') {
            ++j;
            const size_t frac = digits();
            if (int_digits == 0 && frac == 0) return std::nullopt;
            is_float = true;
        }
        if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
            if (int_digits == 0 && !is_float) return std::nullopt;
            ++j;
            if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
            if (digits() == 0) return std::nullopt;
            is_float = true;
        }
        if (j < s_.size() && (ident_byte(s_[j]) || s_[j] == '.')) return std::nullopt;
        std::string_view tok = s_.substr(begin, j - begin);
        i_ = j;
        if (is_float) {
            double d = 0;
            auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
            if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return std::nullopt;
            return py::reinterpret_steal<py::object>(PyFloat_FromDouble(negative ? -d : d));
        }
        if (tok.size() > 1 && tok[0] == '0') return std::nullopt;  // "00", "012": the host decides
        if (tok.size() > 18) return std::nullopt;
        std::int64_t v = 0;
        for (char c : tok) v = v * 10 + (c - '0');
        return py::reinterpret_steal<py::object>(PyLong_FromLongLong(negative ? -v : v));
    }

    std::optional<py::object> name() {
        const size_t begin = i_;
        size_t j = i_;
        while (j < s_.size() && ident_byte(static_cast<unsigned char>(s_[j]))) ++j;
        std::string_view w = s_.substr(begin, j - begin);
        i_ = j;
        if (w == "None") return py::none();
        if (w == "True") return py::bool_(true);
        if (w == "False") return py::bool_(false);
        return std::nullopt;
    }

    std::string_view s_;
    size_t i_ = 0;
};

py::object host_literal_eval(py::handle cell) {
    static const char* kModule = "lumora_trader.plugins.analysis.performance";
    return lt::module_attr(kModule, "literal_eval")(cell);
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
            if (auto v = Reader(s).top()) return *v;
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
        if (auto v = Reader(s).top()) return *v;
        return host_literal_eval(text);
    }
    replaced.append(s, from, std::string_view::npos);
    if (auto v = Reader(replaced).top()) return *v;
    return host_literal_eval(make_str(replaced));
}

}  // namespace lt_performance
