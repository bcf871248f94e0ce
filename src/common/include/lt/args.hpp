// Argument checks shared by every module, so each declared argument kind is accepted and refused
// the same way everywhere:
//   text, list, dictionary: exactly that type (subtypes refused), none only where none is the default;
//   integer: any number, floats cut toward zero, booleans 0 or 1;
//   floating point: any number, none kept where none is the default;
//   boolean: the truth value of whatever is given.
// Refusals raise TypeError "Argument '<name>' has incorrect type (expected <type>, got <type>)".
// The message names types only, never values, so a secret passed in the wrong place never leaks.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace lt {
namespace py = pybind11;

[[noreturn]] void raise_arg_type(const char* name, const char* expected, py::handle got);

py::str arg_str(py::handle value, const char* name);
py::object arg_str_or_none(py::handle value, const char* name);  // none, or exactly a str
py::list arg_list(py::handle value, const char* name);
py::object arg_list_or_none(py::handle value, const char* name);
py::dict arg_dict(py::handle value, const char* name);

py::int_ arg_int(py::handle value, const char* name);  // host integer, any size
double arg_float(py::handle value, const char* name);
std::optional<double> arg_float_or_none(py::handle value, const char* name);
py::object arg_float_obj_or_none(py::handle value, const char* name);  // host float or None
bool arg_bool(py::handle value);

// Catch-alls after the named parameters, like *args and **kwargs of a host function.
struct SignatureRest {
    bool positional = false;  // extra positional arguments are collected, never refused
    bool keywords = false;    // keywords naming no parameter are collected, in the caller's order
};

// Binds a call's positional and keyword arguments to named parameters the way the host does for
// a function written in Python, with the host's error texts ("f() missing 1 required positional
// argument: 'x'", "f() got an unexpected keyword argument 'y'", ...). Use it instead of
// pybind11's own overload matching, whose error text repeats the values passed.
class Signature {
public:
    struct Param {
        Param(const char* n) : name(n) {}  // NOLINT: required parameter
        Param(const char* n, py::object d) : name(n), default_value(std::move(d)), has_default(true) {}
        std::string name;
        py::object default_value;
        bool has_default = false;
    };

    // How a wrong number of positional arguments is reported:
    //   Python:  "f() takes from 1 to 3 positional arguments but 4 were given",
    //            "f() missing 1 required positional argument: 'x'"
    //   Bounds:  "f() takes at most 3 positional arguments (4 given)",
    //            "f() takes exactly 2 positional arguments (1 given)"
    enum class CountStyle { Python, Bounds };

    using Rest = SignatureRest;

    Signature(std::string function_name, std::vector<Param> params,
              CountStyle style = CountStyle::Python, Rest rest = {});

    struct Bound {
        std::vector<py::object> values;  // in parameter order, defaults filled in
        py::tuple positional;            // the positional catch-all (empty without one)
        py::dict keywords;               // the keyword catch-all (empty without one)
    };
    Bound bind_all(const py::args& args, const py::kwargs& kwargs) const;
    // Values in parameter order; defaults filled in.
    std::vector<py::object> bind(const py::args& args, const py::kwargs& kwargs) const;
    const std::string& param_name(size_t i) const { return params_[i].name; }
    size_t size() const { return params_.size(); }

private:
    [[noreturn]] void raise_bounds(size_t given, bool too_many) const;

    std::string name_;
    std::vector<Param> params_;
    CountStyle style_;
    Rest rest_;
};

}  // namespace lt
