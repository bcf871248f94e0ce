// The call wrappers timeit and safe_call, and the error helpers the module shares.
//
// The wrappers they return must be plain host functions (so they bind as methods when they replace
// one in a class body, and so functools.wraps can copy the wrapped function's name onto them). A
// tiny host function forwards its arguments to the native code that does the work.
#include <pybind11/eval.h>

#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "parts.hpp"

namespace lt::utility {

py::object take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* value = PyErr_GetRaisedException();
    if (!value) throw std::logic_error("no pending error");
    return py::reinterpret_steal<py::object>(value);
#else
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    if (!type) throw std::logic_error("no pending error");
    PyErr_NormalizeException(&type, &value, &trace);
    if (trace) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return py::reinterpret_steal<py::object>(value);
#endif
}

void raise_fresh_from(py::handle exc_type, py::error_already_set& caught) {
    py::object fresh = py::reinterpret_borrow<py::object>(exc_type)();
    py::object old = caught.value();
    PyObject* tb = PyException_GetTraceback(old.ptr());
    if (!tb && caught.trace()) PyException_SetTraceback(old.ptr(), caught.trace().ptr());
    Py_XDECREF(tb);
    PyException_SetContext(fresh.ptr(), old.release().ptr());  // steals
    // Restore, not SetObject: the context is already the error handled here.
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(fresh.ptr())));
    PyErr_Restore(type, fresh.release().ptr(), nullptr);
    throw py::error_already_set();
}

namespace {

// def _forwarder(call):
//     def wrapper(*args, **kwargs): return call(args, kwargs)
//     return wrapper
// Made while the module loads (running host code inside a function-local static initialiser could
// let another thread in while the initialiser's guard is held); kept for the process's life.
PyObject* forwarder_factory = nullptr;

void make_forwarder_factory() {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    ns["__name__"] = py::str("lumora_trader.core.utility");
    py::exec("def _forwarder(call):\n"
             "    def wrapper(*args, **kwargs):\n"
             "        return call(args, kwargs)\n"
             "    return wrapper\n",
             ns);
    forwarder_factory = py::object(ns["_forwarder"]).release().ptr();
}

py::object make_forwarder(py::object call) {
    return py::reinterpret_borrow<py::object>(forwarder_factory)(std::move(call));
}

// functools.wraps(func)(wrapper): name, qualified name, module, help text, annotations and
// attributes taken over, __wrapped__ kept.
py::object wrap_like(py::handle func, py::object wrapper) {
    return py::module_::import("functools").attr("wraps")(func)(std::move(wrapper));
}

py::object call_with(PyObject* func, const py::tuple& args, const py::dict& kwargs) {
    return steal(PyObject_Call(func, args.ptr(), kwargs.ptr()));
}

py::object timeit(py::object func) {
    py::cpp_function call(
        [func](py::tuple a, py::dict kw) -> py::object {
            // The timer is read through the module's alias at each use.
            py::object start = module_attr("lumora_trader.core.utility", "timer")();
            py::object result = call_with(func.ptr(), a, kw);
            py::object end = module_attr("lumora_trader.core.utility", "timer")();
            py::object line = py::str("{0} Elapsed time: {1:.3f} seconds")
                                  .format(func.attr("__name__"), end - start);
            print_objects(line);
            return result;
        },
        py::name("timeit_call"));
    return wrap_like(func, make_forwarder(std::move(call)));
}

// Ordinary errors (the Exception family) come back as the result; interrupts and exit requests
// pass through.
PyObject* safe_call_raw(PyObject* func, PyObject* args, PyObject* kwargs) {
    PyObject* r = PyObject_Call(func, args, kwargs);
    if (r || !PyErr_ExceptionMatches(PyExc_Exception)) return r;
    return take_raised_exception().release().ptr();
}

py::object safe_call(py::object func) {
    py::cpp_function call(
        [func](py::tuple a, py::dict kw) -> py::object {
            return steal(safe_call_raw(func.ptr(), a.ptr(), kw.ptr()));
        },
        py::name("safe_call_call"));
    return wrap_like(func, make_forwarder(std::move(call)));
}

}  // namespace

void define_call_wrappers(py::module_& m) {
    make_forwarder_factory();
    def(m, "timeit", {"func"}, &timeit);
    def(m, "safe_call", {"func"}, &safe_call);
}

}  // namespace lt::utility
