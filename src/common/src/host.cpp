#include "lt/host.hpp"

#include <string>

namespace lt {

void print(std::string_view line) {
    py::module_::import("builtins").attr("print")(py::str(line.data(), line.size()));
}

bool assertions_enabled() {
    py::object flags = py::module_::import("sys").attr("flags");
    return py::cast<long>(flags.attr("optimize")) == 0;
}

void raise_assertion(std::string_view message) {
    py::object msg = py::str(message.data(), message.size());
    PyErr_SetObject(PyExc_AssertionError, msg.ptr());
    throw py::error_already_set();
}

void check_assert(bool condition, std::string_view message) {
    if (!condition && assertions_enabled()) raise_assertion(message);
}

py::object module_attr(const char* dotted_module, const char* name) {
    return py::module_::import(dotted_module).attr(name);
}

py::object import_from(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = py::getattr(mod, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
    py::str message(std::string("cannot import name '") + name + "' from '" + module + "' (" +
                    where + ")");
    PyErr_SetImportError(message.ptr(), py::str(module).ptr(), file.ptr());
    throw py::error_already_set();
}

void set_host_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
    }
}

py::object as_method(py::cpp_function fn) {
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases)
    : module_(std::move(module)), name_(name), bases_(std::move(bases)) {
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

const char* ClassBuilder::bindable_name(const char* name) {
    std::string_view n(name);
    if (n == "__init__") return "init";
    if (n == "__setstate__") return "setstate";
    return name;
}

ClassBuilder& ClassBuilder::def_staticmethod(const char* name, py::cpp_function fn) {
    ns_[name] = py::module_::import("builtins").attr("staticmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::def_property(const char* name, py::cpp_function getter,
                                         py::cpp_function setter) {
    py::object setter_obj = setter ? py::object(setter) : py::object(py::none());
    ns_[name] = py::module_::import("builtins").attr("property")(getter, setter_obj);
    return *this;
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[name] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

py::object ClassBuilder::build() {
    py::object type = py::module_::import("builtins").attr("type");
    py::object cls = type(py::str(name_), bases_, ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace lt
