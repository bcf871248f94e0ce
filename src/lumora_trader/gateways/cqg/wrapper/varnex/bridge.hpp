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
#include <memory>
#include <string>
#include <vector>

#include "lt/args.hpp"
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

// Host helpers the shared library is to offer; kept together so they go as one.
// A new reference from the C API, or the host error it left pending.
py::object steal(PyObject* result);
// map[key] and map[key] = value by the map's own subscript.
py::object get_item(py::handle map, py::handle key);
void set_item(py::handle map, py::handle key, py::handle value);
// a == b by the host's rules, taken by its truth value (left operand's equality first).
bool equals(py::handle a, py::handle b);
bool truthy(py::handle value);
// a != b by the host's rules, taken by its truth value.
bool differs(py::handle a, py::handle b);
// Raises ValueError / TypeError with a message built from host text.
[[noreturn]] void raise_error(PyObject* type, py::handle message);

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

// A method of VARNEX: binds positional and keyword arguments like a host method (self first) and
// hands the bound values to `body`. Errors name types only, never the values given.
using Body = std::function<py::object(const std::vector<py::object>&)>;
py::object method(const char* name, std::vector<lt::Signature::Param> params, Body body,
                  const char* doc = nullptr);
// The same as a plain host C function, for names pybind11 reserves (__init__).
py::object raw_method(const char* name, std::vector<lt::Signature::Param> params, Body body,
                      const char* doc = nullptr);
// The same for a module-level function, defined on `m`.
void def_function(py::module_ m, const char* name, std::vector<lt::Signature::Param> params,
                  Body body, const char* doc);

// Look-ups (lookups.cpp).
py::object get_instrument_from_cqg_symbol(py::handle self, py::handle cqg_symbol);
py::object get_ticks_from_cqg_symbol(py::handle self, py::handle cqg_symbol);
py::object get_timedbars_from_cqg_symbol(py::handle self, py::handle cqg_symbol);
py::object get_account_from_gwaccountid(py::handle self, py::handle gw_account_id);
py::object quote_type_to_string(py::handle quote_type);
py::object tick_type_to_string(py::handle tick_type);
py::object convert_orderstatus_cqg2lm(py::handle status);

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
