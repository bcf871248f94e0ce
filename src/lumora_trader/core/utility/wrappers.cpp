// The call wrappers timeit and safe_call, and the error helpers the module shares.
//
// The wrappers they return must be plain host functions (so they bind as methods when they replace
// one in a class body, and so functools.wraps can copy the wrapped function's name onto them). A
// tiny host function forwards its arguments to the native code that does the work. Wrappers are
// made at run time too (a strategy may wrap a callable per tick), so nothing made per wrapper may
// outlive it.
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

// The working part of each wrapper is a built-in method whose bound object is the wrapped function,
// so the wrapper's closure owns all there is: the host frees it with the wrapper, and the cycle
// collector sees through it to the wrapped function (a recursive function wrapped in place refers
// back to its wrapper). The forwarder calls it with the argument tuple and the keyword dictionary.
template <class Body>
PyObject* forwarded_call(PyObject* bound, PyObject* const* argv, Py_ssize_t argc, Body&& body) {
    return lt::translate_errors<PyObject*>(nullptr, [&]() -> PyObject* {
        if (argc != 2 || !PyTuple_Check(argv[0]) || !PyDict_Check(argv[1]))
            throw py::type_error("a wrapper's call takes its argument tuple and keyword dictionary");
        // Held for the whole call: the wrapped code may drop the wrapper and with it this method.
        py::object func = py::reinterpret_borrow<py::object>(bound);
        py::object args = py::reinterpret_borrow<py::object>(argv[0]);
        py::object kwargs = py::reinterpret_borrow<py::object>(argv[1]);
        return body(func, args, kwargs).release().ptr();
    });
}

PyObject* timeit_call(PyObject* bound, PyObject* const* argv, Py_ssize_t argc) {
    return forwarded_call(bound, argv, argc, [](const py::object& func, const py::object& a,
                                                const py::object& kw) {
        // The timer is read through the module's alias at each use.
        py::object start = module_attr("lumora_trader.core.utility", "timer")();
        py::object result = steal(PyObject_Call(func.ptr(), a.ptr(), kw.ptr()));
        py::object end = module_attr("lumora_trader.core.utility", "timer")();
        py::object line = py::str("{0} Elapsed time: {1:.3f} seconds")
                              .format(func.attr("__name__"), end - start);
        print_objects(line);
        return result;
    });
}

// Ordinary errors (the Exception family) come back as the result; interrupts and exit requests
// pass through.
PyObject* safe_call_call(PyObject* bound, PyObject* const* argv, Py_ssize_t argc) {
    return forwarded_call(bound, argv, argc, [](const py::object& func, const py::object& a,
                                                const py::object& kw) {
        PyObject* r = PyObject_Call(func.ptr(), a.ptr(), kw.ptr());
        if (r || !PyErr_ExceptionMatches(PyExc_Exception)) return steal(r);
        return take_raised_exception();
    });
}

PyMethodDef timeit_def{"timeit_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                          &timeit_call)),
                       METH_FASTCALL, nullptr};
PyMethodDef safe_call_def{"safe_call_call",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                              &safe_call_call)),
                          METH_FASTCALL, nullptr};

py::object wrapper_of(py::object func, PyMethodDef* def) {
    py::object call = steal(PyCFunction_NewEx(def, func.ptr(), nullptr));
    return wrap_like(func, make_forwarder(std::move(call)));
}

py::object timeit(py::object func) { return wrapper_of(std::move(func), &timeit_def); }
py::object safe_call(py::object func) { return wrapper_of(std::move(func), &safe_call_def); }

}  // namespace

void define_call_wrappers(py::module_& m) {
    make_forwarder_factory();
    def(m, "timeit", {"func"}, &timeit);
    def(m, "safe_call", {"func"}, &safe_call);
}

}  // namespace lt::utility
