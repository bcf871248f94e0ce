#include "bridge.hpp"

namespace varnex {

namespace {
// The module's namespace. Kept for the life of the process: the module cannot be loaded twice,
// and functions of it may still run while the interpreter tears modules down.
PyObject* g_globals = nullptr;
}  // namespace

void bind_globals(py::module_ m) {
    // The reference is taken from the attribute read itself, never from a temporary already gone.
    g_globals = py::object(m.attr("__dict__")).release().ptr();
}

py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_globals, name);  // borrowed
    if (!value) lt::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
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

py::object get_item(py::handle map, py::handle key) {
    return lt::steal(PyObject_GetItem(map.ptr(), key.ptr()));
}

void set_item(py::handle map, py::handle key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) lt::throw_pending();
}

py::str concat(const char* prefix, py::handle value) {
    py::str text(value);
    return lt::steal_as<py::str>(PyUnicode_Concat(py::str(prefix).ptr(), text.ptr()));
}

py::object cqgcel(py::handle self) { return self.attr("celEnvironment").attr("cqgCEL"); }

py::object wait_event(py::handle event) { return event.attr("wait")(global("TIMEOUT")); }

py::object send_and_wait(py::handle event, const std::function<void()>& send) {
    event.attr("clear")();
    send();
    return wait_event(event);
}

void subscribe_and_wait(py::handle self, const char* event_name, const char* method,
                        py::handle cqg_symbol, const std::function<void()>& send) {
    std::string waiting = std::string("Waiting for ") + event_name + " in " + method + "(";
    send_and_wait(self.attr(event_name), [&] {
        send();
        trace(concat(waiting.c_str(), cqg_symbol) + py::str(")..."));
    });
    trace(std::string(event_name) + " is done.");
}

void set_once(py::handle event) {
    if (!lt::truth(event.attr("is_set")())) event.attr("set")();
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
    return lt::steal(PySequence_GetItem(parts.ptr(), -1));
}

}  // namespace varnex
