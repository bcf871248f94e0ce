#include "bridge.hpp"

namespace varnex {

namespace {
// The module's namespace. Kept for the life of the process: the module cannot be loaded twice,
// and functions of it may still run while the interpreter tears modules down.
PyObject* g_globals = nullptr;
}  // namespace

void bind_globals(py::module_ m) {
    g_globals = m.attr("__dict__").ptr();
    Py_INCREF(g_globals);
}

py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_globals, name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object constant(const char* name) {
    return global("win32com").attr("client").attr("constants").attr(name);
}

py::object dispatch(py::handle obj) {
    return global("win32com").attr("client").attr("Dispatch")(obj);
}

void trace(py::handle text) { global("Trace")(text); }

void trace(const std::string& text) { trace(py::str(text)); }

void assert_message(py::handle condition, const char* message) {
    global("AssertMessage")(condition, py::str(message));
}

bool equals(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

py::str concat(const char* prefix, py::handle value) {
    py::str text(value);
    PyObject* joined = PyUnicode_Concat(py::str(prefix).ptr(), text.ptr());
    if (!joined) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(joined);
}

bool differs(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!result) throw py::error_already_set();
    int truth = PyObject_IsTrue(result);
    Py_DECREF(result);
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

void raise_error(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

py::object cqgcel(py::handle self) { return self.attr("celEnvironment").attr("cqgCEL"); }

py::object wait_event(py::handle event) { return event.attr("wait")(global("TIMEOUT")); }

void set_once(py::handle event) {
    if (!truthy(event.attr("is_set")())) event.attr("set")();
}

py::object now() { return global("datetime").attr("now")(); }

py::object datetime_to_second(py::handle stamp) {
    // Read in calendar order (a C++ argument list would leave the order of the reads open).
    py::dict fields;
    for (const char* name : {"year", "month", "day", "hour", "minute", "second"})
        fields[name] = stamp.attr(name);
    return global("datetime")(**fields);
}

py::object last_dot_part(py::handle full_name) {
    py::object parts = full_name.attr("split")(".");
    PyObject* last = PySequence_GetItem(parts.ptr(), -1);
    if (!last) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(last);
}

namespace {
auto bound_call(std::string qualified, std::vector<lt::Signature::Param> params, Body body) {
    auto signature = std::make_shared<lt::Signature>(std::move(qualified), std::move(params));
    return [signature, body = std::move(body)](py::args args, py::kwargs kwargs) {
        return body(signature->bind(args, kwargs));
    };
}

// A host-level C function for a method that pybind11 would treat specially by its name (it takes
// any function named __init__ for a constructor of its own classes).
struct RawMethod {
    std::string name, doc;
    lt::Signature signature;
    Body body;
    PyMethodDef def{};
};

PyObject* call_raw(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    auto* raw = static_cast<RawMethod*>(PyCapsule_GetPointer(capsule, nullptr));
    try {
        auto positional = py::reinterpret_borrow<py::args>(args);
        py::kwargs keywords = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        return raw->body(raw->signature.bind(positional, keywords)).release().ptr();
    } catch (...) {
        lt::set_host_error_from_current_exception();
    }
    return nullptr;
}
}  // namespace

py::object raw_method(const char* name, std::vector<lt::Signature::Param> params, Body body,
                      const char* doc) {
    params.insert(params.begin(), lt::Signature::Param("self"));
    // Lives as long as the process: the class holding the method is never unloaded.
    auto* raw = new RawMethod{name, doc ? doc : "",
                              lt::Signature(std::string("VARNEX.") + name, std::move(params)),
                              std::move(body)};
    raw->def.ml_name = raw->name.c_str();
    raw->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_raw));
    raw->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    raw->def.ml_doc = raw->doc.empty() ? nullptr : raw->doc.c_str();
    py::capsule capsule(static_cast<void*>(raw));
    py::object module_name = global("__name__");
    PyObject* fn = PyCFunction_NewEx(&raw->def, capsule.ptr(), module_name.ptr());
    if (!fn) throw py::error_already_set();
    auto function = py::reinterpret_steal<py::object>(fn);
    PyObject* bound = PyInstanceMethod_New(function.ptr());
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

py::object method(const char* name, std::vector<lt::Signature::Param> params, Body body,
                  const char* doc) {
    params.insert(params.begin(), lt::Signature::Param("self"));
    auto call = bound_call(std::string("VARNEX.") + name, std::move(params), std::move(body));
    return lt::as_method(py::cpp_function(std::move(call), py::name(name), py::doc(doc ? doc : "")));
}

void def_function(py::module_ m, const char* name, std::vector<lt::Signature::Param> params,
                  Body body, const char* doc) {
    m.def(name, bound_call(name, std::move(params), std::move(body)), py::doc(doc));
}

}  // namespace varnex
