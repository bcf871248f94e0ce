// Small bridges to the host interpreter used by every module.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>
#include <utility>

namespace lt {
namespace py = pybind11;

// Prints through the host's print (looked up at each call), so output interleaves with the host's
// own and can be captured or redirected like any other print.
void print(std::string_view line);
template <class... Args>
void print_objects(Args&&... args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// Assertions written into the behaviour are skipped when the host runs with -O, like the host's
// own assert statements; the flag is read at each check.
bool assertions_enabled();
// Raises AssertionError(message) when assertions are on and the condition fails.
void check_assert(bool condition, std::string_view message);
[[noreturn]] void raise_assertion(std::string_view message);

// Reads `name` from an already-imported module at call time, so a caller that rebinds a module
// constant (a shorter time-out in a test, say) is seen by the next call.
py::object module_attr(const char* dotted_module, const char* name);

// `from <module> import <name>`: imports the module and returns the name, failing like the host's
// statement does (ImportError "cannot import name 'x' from 'm' (<file>)" with name and path set).
py::object import_from(const char* module, const char* name);

// For raw C entry points: call inside `catch (...)` to turn the C++ exception being handled into the
// host's pending error (a host error passes through unchanged).
void set_host_error_from_current_exception() noexcept;

// Wraps a C++ callable so that, stored in a host class dictionary, it binds to instances like a
// function written in Python (the instance comes first).
py::object as_method(py::cpp_function fn);

// Builds a host class with type(name, bases, namespace) and publishes it on the module. The class
// belongs to the module (its __module__), so pickling, reprs and dataclasses find it there.
class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, py::tuple bases = py::tuple());

    template <class F, class... Extra>
    ClassBuilder& def(const char* name, F&& fn, const Extra&... extra) {
        ns_[name] = as_method(
            py::cpp_function(std::forward<F>(fn), py::name(bindable_name(name)), extra...));
        return *this;
    }
    ClassBuilder& def_staticmethod(const char* name, py::cpp_function fn);
    ClassBuilder& def_property(const char* name, py::cpp_function getter,
                               py::cpp_function setter = py::cpp_function());
    ClassBuilder& attr(const char* name, py::object value);
    ClassBuilder& doc(const char* text);
    py::dict& ns() { return ns_; }

    // Creates the class, sets it as module.<name> and returns it.
    py::object build();

private:
    // pybind11 takes a function named __init__ (or __setstate__) for one of its own constructors
    // and refuses to call it on a host class; such methods get a neutral internal name instead.
    static const char* bindable_name(const char* name);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

}  // namespace lt
