/*
 * Checks and converts arguments that arrive from the host, and binds a call's positional and
 * keyword arguments to a Signature with TypeError messages in the host's own wording. The arg_*
 * helpers accept only exact str, list and dict, and any object that offers a numeric conversion
 * for int and float; the _or_none forms pass None through. Signature::bind_all fills one slot per
 * parameter from positionals, then keywords, then defaults. Its CountStyle picks between two
 * message forms and decides whether the count is checked before or after the keywords.
 */
#include "lt/args.hpp"

#include <algorithm>
#include <cmath>

namespace lt {

// Each text is cut at 200 characters. The function always throws, so callers can treat it as never
// returning.
void raise_arg_type(const char* name, const char* expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

py::str arg_str(py::handle value, const char* name) {
    // Only an exact str passes; a subclass instance is refused like any other type.
    if (!PyUnicode_CheckExact(value.ptr())) raise_arg_type(name, "str", value);
    return py::reinterpret_borrow<py::str>(value);
}

py::object arg_str_or_none(py::handle value, const char* name) {
    if (value.is_none()) return py::none();
    return arg_str(value, name);
}

py::list arg_list(py::handle value, const char* name) {
    if (!PyList_CheckExact(value.ptr())) raise_arg_type(name, "list", value);
    return py::reinterpret_borrow<py::list>(value);
}

py::object arg_list_or_none(py::handle value, const char* name) {
    if (value.is_none()) return py::none();
    return arg_list(value, name);
}

py::dict arg_dict(py::handle value, const char* name) {
    if (!PyDict_CheckExact(value.ptr())) raise_arg_type(name, "dict", value);
    return py::reinterpret_borrow<py::dict>(value);
}

namespace {
// A "number" is what offers the host's integer or float conversion; texts and bytes offer
// neither, so they are refused here instead of being parsed by int().
bool is_number(py::handle value) {
    PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}
}  // namespace

py::int_ arg_int(py::handle value, const char* name) {
    PyObject* v = value.ptr();
    // An exact int comes back as is. A bool, being a subclass, goes through PyNumber_Long and
    // becomes a plain 0 or 1.
    if (PyLong_CheckExact(v)) return py::reinterpret_borrow<py::int_>(value);
    if (!is_number(value)) raise_arg_type(name, "int", value);
    PyNumberMethods* nb = Py_TYPE(v)->tp_as_number;
    PyObject* result = nullptr;
    // A type that offers only a float conversion takes the else branch: 2.7 gives 2 and -2.7 gives
    // -2. A NaN or infinite value makes PyLong_FromDouble fail, and the result check throws that
    // error.
    if (nb->nb_index || nb->nb_int) {
        result = PyNumber_Long(v);  // floats truncate toward zero; bool gives 0 or 1
    } else {
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        result = PyLong_FromDouble(std::trunc(d));
    }
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(result);
}

double arg_float(py::handle value, const char* name) {
    if (!is_number(value)) raise_arg_type(name, "float", value);
    PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    // PyFloat_AsDouble handles the float and index conversions itself. So only a type with just an
    // integer conversion needs the detour through an int, and an int too large for a double fails
    // there with the host's OverflowError.
    if (!nb->nb_float && !nb->nb_index) {
        // A number that offers only an integer conversion: take its integer value.
        py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
        if (!as_int) throw py::error_already_set();
        double d = PyLong_AsDouble(as_int.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
    double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

std::optional<double> arg_float_or_none(py::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return arg_float(value, name);
}

py::object arg_float_obj_or_none(py::handle value, const char* name) {
    if (value.is_none()) return py::none();
    return py::float_(arg_float(value, name));
}

// Accepts any object through host truth testing; an error raised while testing propagates.
bool arg_bool(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

Signature::Signature(std::string function_name, std::vector<Param> params, CountStyle style,
                     Rest rest)
    : name_(std::move(function_name)), params_(std::move(params)), style_(style), rest_(rest) {}

void Signature::raise_bounds(size_t given, bool too_many) const {
    size_t required = 0;
    // A parameter counts as required when it has no default.
    for (const auto& p : params_) required += p.has_default ? 0 : 1;
    const size_t total = params_.size();
    // With params (a, b=1): 3 given gives "f() takes at most 2 positional arguments (3 given)",
    // and 0 given gives "takes at least 1 positional argument (0 given)". If every parameter is
    // required, the word is "exactly".
    const char* which = required == total ? "exactly" : (too_many ? "at most" : "at least");
    const size_t bound = required == total ? total : (too_many ? total : required);
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name_.c_str(), which, static_cast<Py_ssize_t>(bound), bound == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(given));
    throw py::error_already_set();
}

namespace {
std::string quoted_list(const std::vector<std::string>& names) {
    // The host's form: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}
}  // namespace

std::vector<py::object> Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
    // Only the per-parameter slots are returned; any extra positional tuple or keyword dict
    // gathered by bind_all is dropped.
    return bind_all(args, kwargs).values;
}

Signature::Bound Signature::bind_all(const py::args& args, const py::kwargs& kwargs) const {
    const size_t n_params = params_.size();
    const size_t n_args = args.size();
    // Surplus positionals count as too many only when the signature has no rest slot for them.
    const bool too_many = n_args > n_params && !rest_.positional;
    // The bounds form checks the count first, before looking at keywords.
    if (too_many && style_ == CountStyle::Bounds) raise_bounds(n_args, true);
    Bound bound;
    std::vector<py::object>& values = bound.values;
    values.resize(n_params);
    // Each positional takes the slot at its own index; the surplus is handled just below.
    for (size_t i = 0; i < std::min(n_args, n_params); ++i) values[i] = args[i];
    if (rest_.positional && n_args > n_params) {
        // The tuple holds only the surplus, so with 2 params and 5 args it has 3 items.
        bound.positional = py::tuple(n_args - n_params);
        for (size_t i = n_params; i < n_args; ++i) bound.positional[i - n_params] = args[i];
    }
    for (auto item : kwargs) {
        // Held, not borrowed from the mapping: storing a key hashes it and reporting one makes
        // its text, and either can run host code that changes the caller's mapping.
        auto key = py::reinterpret_borrow<py::object>(item.first);
        auto value = py::reinterpret_borrow<py::object>(item.second);
        // Keys are compared and reported as host text, so any key the host lets through
        // (lone surrogates included) is handled in the host's own words.
        size_t idx = n_params;
        // A key that is not a str never matches a parameter, so it ends up as an unexpected
        // keyword or in the rest dict.
        if (PyUnicode_Check(key.ptr())) {
            for (size_t i = 0; i < n_params; ++i)
                if (PyUnicode_CompareWithASCIIString(key.ptr(), params_[i].name.c_str()) == 0)
                    idx = i;
        }
        if (idx == n_params) {
            if (rest_.keywords) {
                bound.keywords[key] = value;
                continue;
            }
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         name_.c_str(), key.ptr());
            throw py::error_already_set();
        }
        // The slot is already set by a positional or by an earlier keyword for the same parameter.
        if (values[idx]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for %s'%S'", name_.c_str(),
                         style_ == CountStyle::Bounds ? "keyword argument " : "argument ",
                         key.ptr());
            throw py::error_already_set();
        }
        values[idx] = std::move(value);
    }
    // The host reports a bad keyword before too many positional arguments.
    if (too_many) {
        // With params (a, b=1) and 3 args: "f() takes from 1 to 2 positional arguments but 3 were
        // given". With only (a) it reads "takes 1 positional argument".
        size_t required = 0;
        for (const auto& p : params_) required += p.has_default ? 0 : 1;
        std::string takes = required == n_params ? std::to_string(n_params)
                                                 : "from " + std::to_string(required) + " to " +
                                                       std::to_string(n_params);
        bool one = required == n_params && n_params == 1;
        std::string msg = name_ + "() takes " + takes + " positional argument" + (one ? "" : "s") +
                          " but " + std::to_string(n_args) + (n_args == 1 ? " was" : " were") +
                          " given";
        throw py::type_error(msg);
    }
    std::vector<std::string> missing;
    // Defaults fill in only after keywords, so a keyword always wins over a default.
    for (size_t i = 0; i < n_params; ++i) {
        if (values[i]) continue;
        if (params_[i].has_default)
            values[i] = params_[i].default_value;
        else
            missing.push_back(params_[i].name);
    }
    // The bounds form reports a missing argument as a count ("at least N"), not by name.
    if (!missing.empty() && style_ == CountStyle::Bounds) raise_bounds(n_args, false);
    if (!missing.empty()) {
        // With a and b both missing: "f() missing 2 required positional arguments: 'a' and 'b'".
        std::string msg = name_ + "() missing " + std::to_string(missing.size()) +
                          " required positional argument" + (missing.size() == 1 ? "" : "s") + ": " +
                          quoted_list(missing);
        throw py::type_error(msg);
    }
    return bound;
}

}  // namespace lt
