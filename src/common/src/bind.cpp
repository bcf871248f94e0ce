#include "lt/bind.hpp"

#include <string_view>

namespace lt {

const Signature& keep_signature(std::string error_name, Params params, Signature::CountStyle style,
                                Signature::Rest rest) {
    // Deliberately never deleted: see the header.
    return *new Signature(std::move(error_name), std::move(params), style, rest);
}

py::object as_instance_method(py::handle fn) {
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw_pending();
    return py::reinterpret_steal<py::object>(m);
}

namespace bind_detail {
namespace {

// pybind11 takes a function named __init__ or __setstate__ for a constructor of its own classes
// and refuses to run it on a host class. Such a definition is made under a neutral name and
// reached through a plain host function of the right name that forwards every call to it.
bool reserved(std::string_view name) { return name == "__init__" || name == "__setstate__"; }

PyObject* forward_call(PyObject* inner, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(inner, args, kwargs);
}

py::object forwarder(const char* name, const char* doc, py::object inner) {
    // Kept for the process's life, like the signature: the function object points into it.
    auto* def = new PyMethodDef{};
    def->ml_name = (new std::string(name))->c_str();
    def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_call));
    def->ml_flags = METH_VARARGS | METH_KEYWORDS;
    def->ml_doc = doc ? (new std::string(doc))->c_str() : nullptr;
    PyObject* fn = PyCFunction_NewEx(def, inner.ptr(), nullptr);
    if (!fn) throw_pending();
    return py::reinterpret_steal<py::object>(fn);
}

}  // namespace

py::object make_function(const char* name, const Signature& sig, Invoker invoker, const char* doc) {
    auto call = [&sig, invoker = std::move(invoker)](py::args args, py::kwargs kwargs) -> py::object {
        try {
            Signature::Bound bound = sig.bind_all(args, kwargs);
            return invoker(sig, bound);
        } catch (...) {
            // One translation for every kind of failure (see lt/errors.hpp).
            set_host_error_from_current_exception();
            throw py::error_already_set();
        }
    };
    const bool renamed = reserved(name);
    const char* bound_name = renamed ? "_lt_forwarded" : name;
    py::options options;
    options.disable_function_signatures();
    py::cpp_function fn = doc ? py::cpp_function(std::move(call), py::name(bound_name), py::doc(doc))
                              : py::cpp_function(std::move(call), py::name(bound_name));
    if (renamed) return forwarder(name, doc, std::move(fn));
    return fn;
}

}  // namespace bind_detail
}  // namespace lt
