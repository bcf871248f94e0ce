/*
 * Wraps host operations so that each failure surfaces as py::error_already_set. Several helpers
 * take owned references before running any host code, so an object the caller borrowed from a
 * mapping or module stays alive even if that code changes the container. Text moves between host
 * str and UTF-8 with surrogatepass, so a lone surrogate survives the round trip. HostLock pairs a
 * host lock's acquire and release with a C++ scope, and ClassBuilder gathers a class namespace
 * that build() turns into a class through builtins.type.
 */
#include "lt/host.hpp"

#include <exception>
#include <string>

namespace lt {

py::object held_stdout() {
    // Borrowed from the sys module; taken into a reference before any host code can run.
    return py::reinterpret_borrow<py::object>(PySys_GetObject("stdout"));
}

void print(std::string_view line) { print_objects(py::str(line.data(), line.size())); }

bool assertions_enabled() {
    py::object flags = py::module_::import("sys").attr("flags");
    // Reads sys.flags on every call; any optimize level above zero (-O, -OO) turns the checks off.
    return py::cast<long>(flags.attr("optimize")) == 0;
}

void raise_assertion(std::string_view message) {
    py::object msg = py::str(message.data(), message.size());
    PyErr_SetObject(PyExc_AssertionError, msg.ptr());
    throw py::error_already_set();
}

void check_assert(bool condition, std::string_view message) {
    // The flag is looked up only when the condition fails, so passing checks never import sys.
    if (!condition && assertions_enabled()) raise_assertion(message);
}

py::object module_attr(const char* dotted_module, const char* name) {
    return py::module_::import(dotted_module).attr(name);
}

py::object import_from(const char* module, const char* name) {
    py::module_ mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // Any error other than a missing attribute propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::object file = py::getattr(mod, "__file__", py::none());
    // The path stays host text: it may hold characters that have no UTF-8 form.
    py::object where = file.is_none() ? py::str("unknown location") : py::str(file);
    auto message = steal_as<py::str>(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%U)",
                                                          name, module, where.ptr()));
    // The module name and the file path (None when the module has no __file__) become the error's
    // name and path attributes.
    PyErr_SetImportError(message.ptr(), py::str(module).ptr(), file.ptr());
    throw py::error_already_set();
}

bool truth(py::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw_pending();
    // t is 0 or 1 here, since a negative value has already thrown.
    return t == 1;
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool compare(py::handle a, py::handle b, int op) { return truth(rich_compare(a, b, op)); }

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw_pending();
    return found == 1;
}

std::vector<std::pair<py::object, py::object>> held_items(const py::dict& mapping) {
    std::vector<std::pair<py::object, py::object>> out;
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr())));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // No host code runs while the entries are taken.
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value))
        out.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    return out;
}

std::string utf8(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    // The fast path uses the str's own UTF-8 form. Only a lone surrogate falls back to
    // surrogatepass, which writes it as a three-byte sequence.
    if (auto view = utf8_view(text)) return std::string(*view);
    py::object bytes = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

Utf8View utf8_view(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return {};
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) {
        // Only a lone surrogate makes a str fail here; the host str still holds the text.
        PyErr_Clear();
        return {};
    }
    // The view keeps a reference to the str, so its pointer into the cached UTF-8 stays valid
    // while the view lives.
    return {py::reinterpret_borrow<py::object>(text), std::string_view(p, static_cast<size_t>(n))};
}

py::str str_from_utf8(std::string_view bytes) {
    return steal_as<py::str>(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                                  "surrogatepass"));
}

HostLock::HostLock(py::handle lock)
    : lock_(py::reinterpret_borrow<py::object>(lock)), unwinding_at_start_(std::uncaught_exceptions()) {
    lock_.attr("acquire")();
    // held_ is set only after acquire returns; if acquire raises, the constructor throws and no
    // release is attempted.
    held_ = true;
}

void HostLock::release() {
    if (!held_) return;
    // Cleared before the call, so a release that raises is not tried again by the destructor.
    held_ = false;
    lock_.attr("release")();
}

HostLock::~HostLock() {
    if (!held_) return;
    // The error already on its way out (or pending) is the one the caller must see.
    py::error_scope keep_pending_error;
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (r) {
        Py_DECREF(r);
    } else if (std::uncaught_exceptions() > unwinding_at_start_) {
        PyErr_Clear();
    } else {
        PyErr_WriteUnraisable(lock_.ptr());
    }
}

ClassBuilder::ClassBuilder(py::module_ module, const char* name, py::tuple bases)
    : module_(std::move(module)), name_(name), bases_(std::move(bases)) {
    // A later attr() call with either key overwrites these entries.
    ns_["__module__"] = module_.attr("__name__");
    ns_["__qualname__"] = py::str(name_);
}

ClassBuilder& ClassBuilder::def_property(const char* name, py::cpp_function getter,
                                         py::cpp_function setter) {
    // A null setter becomes fset None, so assigning to the property raises the host's
    // AttributeError.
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
    // Each build makes a new class and replaces the module attribute of that name.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

}  // namespace lt
