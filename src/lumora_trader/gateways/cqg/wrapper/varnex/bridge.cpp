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

py::object steal(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object get_item(py::handle map, py::handle key) {
    return steal(PyObject_GetItem(map.ptr(), key.ptr()));
}

void set_item(py::handle map, py::handle key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool equals(py::handle a, py::handle b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
}

bool truthy(py::handle value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

py::str concat(const char* prefix, py::handle value) {
    py::str text(value);
    return steal(PyUnicode_Concat(py::str(prefix).ptr(), text.ptr()));
}

bool differs(py::handle a, py::handle b) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE)));
}

void raise_error(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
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
    return steal(PySequence_GetItem(parts.ptr(), -1));
}

namespace {
// Binds a call like a host function with these parameters and runs the body on the values.
class BoundCall {
public:
    BoundCall(std::string qualified, std::vector<lt::Signature::Param> params, Body body)
        : names_(names_of(params)),
          signature_(std::move(qualified), std::move(params)),
          body_(std::move(body)) {}

    py::object operator()(const py::args& args, const py::kwargs& kwargs) const {
        refuse_keyword_without_utf8(args, kwargs);
        return body_(signature_.bind(args, kwargs));
    }

private:
    static std::vector<std::string> names_of(const std::vector<lt::Signature::Param>& params) {
        std::vector<std::string> names;
        for (const auto& p : params) names.push_back(p.name);
        return names;
    }

    // A keyword name holding a lone surrogate is a valid host text with no UTF-8 form, which the
    // binding library cannot read and reports in its own words. Such a name matches no parameter,
    // so it is refused here with the host's text, unless a keyword before it is refused first,
    // which is left to the signature so the host's order of reports holds.
    void refuse_keyword_without_utf8(const py::args& args, const py::kwargs& kwargs) const {
        for (auto item : kwargs) {
            PyObject* key = item.first.ptr();
            size_t index = names_.size();
            for (size_t i = 0; i < names_.size() && index == names_.size(); ++i)
                if (PyUnicode_CompareWithASCIIString(key, names_[i].c_str()) == 0) index = i;
            if (index < names_.size()) {
                if (index < args.size()) return;  // given twice: the signature reports it
                continue;
            }
            if (PyUnicode_AsUTF8AndSize(key, nullptr)) return;  // unexpected: likewise
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         signature_.name().c_str(), key);
            throw py::error_already_set();
        }
    }

    std::vector<std::string> names_;
    lt::Signature signature_;
    Body body_;
};

// A host-level C function for a method that pybind11 would treat specially by its name (it takes
// any function named __init__ for a constructor of its own classes).
struct RawMethod {
    std::string name, doc;
    BoundCall call;
    PyMethodDef def{};
};

PyObject* call_raw(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    auto* raw = static_cast<RawMethod*>(PyCapsule_GetPointer(capsule, nullptr));
    try {
        auto positional = py::reinterpret_borrow<py::args>(args);
        py::kwargs keywords = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        return raw->call(positional, keywords).release().ptr();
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
                              BoundCall(std::string("VARNEX.") + name, std::move(params), std::move(body))};
    raw->def.ml_name = raw->name.c_str();
    raw->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_raw));
    raw->def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    raw->def.ml_doc = raw->doc.empty() ? nullptr : raw->doc.c_str();
    py::capsule capsule(static_cast<void*>(raw));
    py::object module_name = global("__name__");
    py::object function = steal(PyCFunction_NewEx(&raw->def, capsule.ptr(), module_name.ptr()));
    return steal(PyInstanceMethod_New(function.ptr()));
}

py::object method(const char* name, std::vector<lt::Signature::Param> params, Body body,
                  const char* doc) {
    params.insert(params.begin(), lt::Signature::Param("self"));
    BoundCall call(std::string("VARNEX.") + name, std::move(params), std::move(body));
    return lt::as_method(py::cpp_function(
        [call = std::move(call)](py::args args, py::kwargs kwargs) { return call(args, kwargs); },
        py::name(name), py::doc(doc ? doc : "")));
}

void def_function(py::module_ m, const char* name, std::vector<lt::Signature::Param> params,
                  Body body, const char* doc) {
    BoundCall call(name, std::move(params), std::move(body));
    m.def(name, [call = std::move(call)](py::args args, py::kwargs kwargs) { return call(args, kwargs); },
          py::doc(doc));
}

}  // namespace varnex
