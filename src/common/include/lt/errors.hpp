// How failures travel from C++ to the host.
//
// Inside native code a failure is a C++ exception of one of these kinds:
//   py::error_already_set  a host error is already pending or was caught from the host; it is kept
//                          exactly as it is and raised again, never provoked a second time;
//   lt::HostError          a new error of a given host exception type with a message;
//   py::builtin_exception  pybind11's own kinds (type_error, value_error, stop_iteration, ...);
//   anything else          RuntimeError with the C++ message (or the caller's fallback type).
// `set_host_error_from_current_exception` is the one translation; the binding helper, raw entry
// points and the module entry all go through it.
#pragma once
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace lt {
namespace py = pybind11;

// A host exception to raise later: its type (a borrowed built-in such as PyExc_ValueError) and a
// UTF-8 message. For code that cannot touch the host when it fails (it runs without the GIL):
// the error is set once the exception reaches a translation point, which holds the GIL. Lone
// surrogates written in "surrogatepass" form come back as the host's own text.
class HostError : public std::runtime_error {
public:
    HostError(PyObject* type, std::string message)
        : std::runtime_error(std::move(message)), type_(type) {}
    PyObject* type() const noexcept { return type_; }

private:
    PyObject* type_;
};

// Sets the pending host error and throws py::error_already_set. The message forms take either
// UTF-8 text or a host object (usually a str), which becomes the exception's argument unchanged.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise(PyObject* type, py::handle message);
// Throws py::error_already_set for the error the host has just reported (a NULL result, -1 ...).
// A missing indicator is a fault of the caller and becomes SystemError rather than a silent success.
[[noreturn]] void throw_pending();

// Call inside `catch (...)`: turns the exception being handled into the host's pending error.
// `fallback` is the host type for C++ errors of no host kind (RuntimeError; the module entry
// passes ImportError, since the importer is the one that sees it).
void set_host_error_from_current_exception(PyObject* fallback = PyExc_RuntimeError) noexcept;

// Runs `body` and returns its result; any C++ exception becomes the pending host error and
// `on_error` is returned instead. For raw C entry points (vectorcall, tp_ slots, module exec).
template <class R, class F>
R translate_errors(R on_error, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        set_host_error_from_current_exception();
        return on_error;
    }
}

}  // namespace lt
