/*
 * Turns failures into pending host errors. The raise overloads set an error of the given type and
 * throw py::error_already_set. throw_pending throws whatever a failed host call left, supplying a
 * SystemError if it left nothing. set_host_error_from_current_exception maps the exception being
 * handled onto a pending host error.
 */
#include "lt/errors.hpp"

#include <new>

#include "lt/host.hpp"

namespace lt {

void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "surrogatepass");
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void throw_pending() {
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "a host call failed without setting an error");
    throw py::error_already_set();
}

void set_host_error_from_current_exception(PyObject* fallback) noexcept {
    try {
        // This must run inside a catch block; the bare rethrow is only there to dispatch on the
        // exception already being handled.
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const HostError& e) {
        try {
            raise(e.type(), std::string_view(e.what()));
        } catch (py::error_already_set& pending) {
            pending.restore();
        }
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(fallback, e.what());
    } catch (...) {
        PyErr_SetString(fallback, "unknown C++ error");
    }
}

}  // namespace lt
