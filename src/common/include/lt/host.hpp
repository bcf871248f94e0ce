// Small bridges to the host interpreter used by every module.
#pragma once
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lt/bind.hpp"
#include "lt/errors.hpp"

namespace lt {
namespace py = pybind11;

// The stream sys.stdout names now, held by this reference; null when sys.stdout is missing.
py::object held_stdout();

// Prints through the host's print (looked up at each call), so output interleaves with the host's
// own and can be captured or redirected like any other print. The host's print only borrows
// sys.stdout while it writes: a stream that another thread swaps back and drops meanwhile (at the
// end of a redirect_stdout block, say) would be freed in the middle of the print. So the stream is
// held for the whole call and handed to print as its file; with sys.stdout None or missing, print
// is left to do what it does then.
void print(std::string_view line);
template <class... Args>
void print_objects(Args&&... args) {
    py::object print = py::module_::import("builtins").attr("print");
    py::object stream = held_stdout();
    if (stream && !stream.is_none())
        print(std::forward<Args>(args)..., py::arg("file") = stream);
    else
        print(std::forward<Args>(args)...);
}

// Assertions written into the behaviour are skipped when the host runs with -O, like the host's
// own assert statements; the flag is read at each check.
bool assertions_enabled();
// Raises AssertionError(message) when assertions are on and the condition fails.
void check_assert(bool condition, std::string_view message);
[[noreturn]] void raise_assertion(std::string_view message);

// Reads `name` from an already-imported module at call time, so a caller that rebinds a module
// constant (a shorter time-out in a test, say) is seen by the next call.
py::object module_attr(const char* dotted_module, const char* name);

// `from <module> import <name>`: imports the module and returns the name, failing like the host's
// statement does (ImportError "cannot import name 'x' from 'm' (<file>)" with name and path set).
py::object import_from(const char* module, const char* name);

// ---- References, truth and comparison ---------------------------------------------------------

// Owns the new reference a C API call returned; a NULL result raises the pending host error.
inline py::object steal(PyObject* new_reference) {
    if (!new_reference) throw_pending();
    return py::reinterpret_steal<py::object>(new_reference);
}
template <class T>
T steal_as(PyObject* new_reference) {
    if (!new_reference) throw_pending();
    return py::reinterpret_steal<T>(new_reference);
}

// The host's truth value (bool(value)); its errors pass through.
bool truth(py::handle value);
// The host's rich comparison `a <op> b` (Py_EQ, Py_LT, ...): the result object itself, or its
// truth value. The left operand's method is tried first, as in host code.
py::object rich_compare(py::handle a, py::handle b, int op);
bool compare(py::handle a, py::handle b, int op);
inline bool equals(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
inline bool differs(py::handle a, py::handle b) { return compare(a, b, Py_NE); }
// The host's `item in container`; its errors pass through.
bool contains(py::handle container, py::handle item);

// The entries of a dict as they stand now, each key and value held: reading or converting one may
// run host code that changes the dict, or drops the last other reference to an entry not yet read.
std::vector<std::pair<py::object, py::object>> held_items(const py::dict& mapping);

// ---- One-time look-ups -----------------------------------------------------------------------

// The value of `lookup()` computed once per call site (each lambda is its own site) and kept for
// the process's life. Safe against other threads and the GIL: a thread that waits for another's
// first look-up releases the GIL meanwhile, and the value is never released at teardown.
template <class Lookup>
const py::object& once(Lookup lookup) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([&] { return py::object(lookup()); }).get_stored();
}

// ---- Text ----------------------------------------------------------------------------------

// UTF-8 bytes of a host str. Every text the host accepts converts, lone surrogates included
// (written as "surrogatepass" does); a value that is not a str is a TypeError in the host's words.
std::string utf8(py::handle text);
// A str's own cached UTF-8 form without a copy. It holds a reference to the str, so the view stays
// valid for as long as this object lives, whatever host code runs meanwhile (a cycle collection
// that empties the list the str came from, say). Empty for a value that is not a str and for a
// str holding a lone surrogate (which has no such form): the caller then keeps working with the
// host str.
class Utf8View {
public:
    Utf8View() = default;
    Utf8View(py::object owner, std::string_view text) : owner_(std::move(owner)), text_(text) {}

    bool has_value() const noexcept { return static_cast<bool>(owner_); }
    explicit operator bool() const noexcept { return has_value(); }
    const std::string_view& operator*() const noexcept { return text_; }
    const std::string_view* operator->() const noexcept { return &text_; }
    // A plain view for code that keeps one: it holds nothing, so it is valid only while that code
    // holds the str itself.
    operator std::optional<std::string_view>() const {
        if (!has_value()) return std::nullopt;
        return text_;
    }

private:
    py::object owner_;
    std::string_view text_;
};
Utf8View utf8_view(py::handle text);
// A host str from UTF-8 bytes as written by `utf8` (so a round trip gives the same text back).
py::str str_from_utf8(std::string_view bytes);

// ---- Locks ---------------------------------------------------------------------------------

// Holds a host lock (threading.Lock, RLock or Condition) for a scope. The host's own acquire
// hands the GIL to other threads while it waits, so a holder that needs the GIL to finish can
// always get it. Release with `release()` on the normal path (a failing release is raised there);
// on the way out of an error the destructor releases quietly, so the caller sees the first error.
class HostLock {
public:
    explicit HostLock(py::handle lock);
    ~HostLock();
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;
    void release();

private:
    py::object lock_;
    bool held_ = false;
    int unwinding_at_start_;
};

// Runs `body` holding `lock` and returns its result.
template <class F>
auto with_lock(py::handle lock, F&& body) -> decltype(body()) {
    HostLock held(lock);
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        held.release();
    } else {
        auto result = body();
        held.release();
        return result;
    }
}

// Builds a host class with type(name, bases, namespace) and publishes it on the module. The class
// belongs to the module (its __module__), so pickling, reprs and dataclasses find it there.
class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, py::tuple bases = py::tuple());

    // A method bound like a host method (see lt/bind.hpp); errors name it "<Class>.<name>".
    template <class F, class... Extra>
    ClassBuilder& def(const char* name, Params params, F&& fn, const Extra&... extra) {
        ns_[name] = method(name_, name, std::move(params), std::forward<F>(fn), extra...);
        return *this;
    }
    ClassBuilder& def_property(const char* name, py::cpp_function getter,
                               py::cpp_function setter = py::cpp_function());
    ClassBuilder& attr(const char* name, py::object value);
    ClassBuilder& doc(const char* text);
    py::dict& ns() { return ns_; }

    // Creates the class, sets it as module.<name> and returns it.
    py::object build();

private:
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

}  // namespace lt
