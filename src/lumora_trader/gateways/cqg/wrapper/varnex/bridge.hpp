// Internals shared by the sources of the CQG bridge module.
//
// The bridge behaves like module-level code written for the host: every name it uses (Trace,
// AssertMessage, win32com, TIMEOUT, the framework's records) is looked up in the module's own
// namespace at the moment of use, so a caller that rebinds one (a shorter TIMEOUT in a test, a
// replaced Trace) is seen by the next call, and CQG's enumeration values are read by name from
// win32com.client.constants each time, never cached.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>

#include "lt/bind.hpp"
#include "lt/host.hpp"

namespace varnex {
namespace py = pybind11;

// Binds the module namespace; called once at load, before anything else here is used.
void bind_globals(py::module_ m);
// A module-level name, read now (NameError when it is missing, as for host code).
py::object global(const char* name);

// win32com.client.constants.<name>, read now.
py::object constant(const char* name);
// win32com.client.Dispatch(obj).
py::object dispatch(py::handle obj);
// Trace(text) and AssertMessage(condition, message) of the CQG environment module.
void trace(py::handle text);
void trace(const std::string& text);
void assert_message(py::handle condition, const char* message);

// The host's range type, called like the builtin: range(stop), range(start, stop).
inline py::handle host_range() { return reinterpret_cast<PyObject*>(&PyRange_Type); }
// map[key] and map[key] = value by the map's own subscript.
py::object get_item(py::handle map, py::handle key);
void set_item(py::handle map, py::handle key, py::handle value);

// prefix + str(value)
py::str concat(const char* prefix, py::handle value);
// format_text.format(args...)
template <class... Args>
py::str format(const char* format_text, Args&&... args) {
    return py::str(format_text).format(std::forward<Args>(args)...);
}

// self.celEnvironment.cqgCEL
py::object cqgcel(py::handle self);
// event.wait(TIMEOUT), TIMEOUT read from the module now. The host's wait releases the GIL.
py::object wait_event(py::handle event);
// The flow of every request whose event is cleared first: clear `event`, run `send` (the command
// to CQG, and any line traced before the wait), then wait at most TIMEOUT seconds for the answer.
// Returns the wait's result.
py::object send_and_wait(py::handle event, const std::function<void()>& send);
// A subscription: the flow above on self.<event_name>, traced as waiting for that event in
// `method` for `cqg_symbol` and as done afterwards; a time-out is not reported, the caller goes on.
void subscribe_and_wait(py::handle self, const char* event_name, const char* method,
                        py::handle cqg_symbol, const std::function<void()>& send);
// Sets a manual-reset event unless it is set already.
void set_once(py::handle event);

// datetime.now(): the local clock, without a zone.
py::object now();
// A zone-less datetime from the calendar fields of CQG's time stamp, cut to the second.
py::object datetime_to_second(py::handle stamp);
// The part of a CQG full name after its last "." (the whole text when it holds none), by the
// host's own str.split so a name that is not text fails the way host code would.
py::object last_dot_part(py::handle full_name);

// A method of VARNEX: arguments bound like a host method's, each handed to `fn` as the type of
// its parameter says (lt/bind.hpp); errors name it "VARNEX.<name>". Like a method written in the
// host, it names this module as its own.
template <class F>
py::object method(const char* name, lt::Params params, F&& fn, const char* doc = nullptr) {
    py::object bound = lt::method("VARNEX", name, std::move(params), std::forward<F>(fn), doc);
    bound.attr("__func__").attr("__module__") = global("__name__");
    return bound;
}

// An event the bridge takes and leaves alone (CQG's two-argument notifications).
inline void ignore_event(py::object, py::object, py::object) {}

// Each source puts its methods into a pool by name; the module then lays them out in the class's
// own order (varnex.cpp).
void add_session_methods(py::dict pool);      // __init__, Init, Logon, Logoff, status and data-error events
void add_lookup_methods(py::dict pool);       // the four look-ups
void add_market_data_methods(py::dict pool);  // quotes and order books with their events
void add_bar_methods(py::dict pool);          // timed bars, the bar store and gap filling
void add_order_methods(py::dict pool);        // place_order, cancel_order, OnOrderChanged
void add_account_methods(py::dict pool);      // account selection, balance, positions, OnAccountChanged
void add_lookup_functions(py::module_ m);     // QuoteType2String, TickType2String, convert_orderstatus_cqg2lm

}  // namespace varnex
