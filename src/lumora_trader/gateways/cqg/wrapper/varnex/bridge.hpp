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
// Sets a manual-reset event unless it is set already.
void set_once(py::handle event);

// ---- Requests in flight ----------------------------------------------------------------------
//
// Several host threads call the bridge at once while CQG answers on its own thread, some answers
// late. The bridge's named events (eventQuoteDone, ...) keep their set/clear rules for whoever
// reads them, but no caller waits on them: each request that waits for CQG's answer is entered,
// per bridge and kind, with the key that its answer will carry (a symbol, the request or order
// object sent), and waits on an event of its own. The event method that receives an answer
// releases only the requests that answer names, so another caller's answer, or the late answer
// to an earlier request, never ends a wait. Entries are host objects held by reference; matching
// runs host code (==) on a snapshot, and an entry is taken out of its list by identity, with no
// host code in between, so two threads never both take one entry.

// The kinds of request, each with its own list of entries.
inline constexpr const char* kQuoteRequests = "quote";
inline constexpr const char* kOrderbookRequests = "orderbook";
inline constexpr const char* kBarRequests = "bar";
inline constexpr const char* kOrderRequests = "order";
// Placements whose wait ran out: their acknowledgement may still come, and is then their own.
inline constexpr const char* kLateOrders = "late order";

// The per-bridge state of the above, and the session lock, made by __init__.
void init_requests(py::handle self);

// A request entered under `kind`, awaiting the answer that names `key`. A request that leaves
// by an error (the command to CQG failed, say) leaves its list on the way out.
class Request {
public:
    Request(py::handle self, const char* kind, py::object key);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    // Waits at most TIMEOUT seconds for the answer; the result of the host's wait.
    py::object wait();
    // Leaves the list and tells whether the answer came. One still unanswered then waits under
    // `late_kind`, when given and unless its late answers were forgone, for an answer that comes
    // late; the move is one step, so the answer finds it in one list or the other.
    bool close(const char* late_kind = nullptr);
    py::object answer() const;

private:
    py::object self_;
    const char* kind_;
    py::list entry_;  // [key, event, answer]
    bool open_ = true;
};

// Takes out of `kind` the requests whose key `matches` (every one, or only the first), hands
// each `answer` and wakes its caller, after `before_waking` when any was taken. Returns how many
// were answered.
size_t answer_requests(py::handle self, const char* kind,
                       const std::function<bool(py::handle key)>& matches, bool all,
                       py::handle answer, const std::function<void()>& before_waking = {});

// Takes out of `kind` every request whose key `matches` without waking it: an answer that ends
// the request but carries nothing for its caller (a rejection), who then waits out its time-out
// as though none had come, and is not kept waiting for a later answer. Returns how many.
size_t withdraw_requests(py::handle self, const char* kind,
                         const std::function<bool(py::handle key)>& matches);
// Empties `kind`: none of its requests will be answered any more.
void drop_requests(py::handle self, const char* kind);
// The requests waiting now under `kind` will not wait on for a late answer once their wait runs
// out: the session that would answer them has ended. An answer within their wait still counts.
void forgo_late_answers(py::handle self, const char* kind);

// The flow of a request whose event is cleared first: clear `event`, run `send` (the command to
// CQG, and any line traced before the wait), then wait at most TIMEOUT seconds for the answer to
// `request`. Returns the wait's result.
py::object send_and_wait(py::handle event, Request& request, const std::function<void()>& send);
// A subscription: the flow above on self.<event_name>, traced as waiting for that event in
// `method` for `cqg_symbol` and as done afterwards; a time-out is not reported, the caller goes on.
void subscribe_and_wait(py::handle self, const char* event_name, const char* method,
                        py::handle cqg_symbol, Request& request, const std::function<void()>& send);
// Answers every `kind` request whose key names the request that `answered_set` (CQG's ticks or
// timed-bars set, as an event delivers it) was made for. Nothing is read from the set while no
// such request waits, and a set that is none answers nothing.
void answer_requests_of(py::handle self, const char* kind, py::handle answered_set);
// Key of a request made for the CQG object `raw` (wrapped as `wrapped`): the pair of both.
py::object object_key(py::handle raw, py::handle wrapped);
// Whether `candidate` (an object CQG handed to an event) is the object of `key`: the same
// object, raw or wrapped, or one equal to it (automation wrappers of one object compare equal).
bool names_object(py::handle key, py::handle candidate);

// The lock that serialises a bridge's session requests (logon, logoff, account selection), whose
// answers, connection and account statuses, name no request. Taken with the GIL released.
py::object session_lock(py::handle self);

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
void init_bar_store(py::handle self);         // the bar store and what guards it, made by __init__
void add_order_methods(py::dict pool);        // place_order, cancel_order, OnOrderChanged
void add_account_methods(py::dict pool);      // account selection, balance, positions, OnAccountChanged
void add_lookup_functions(py::module_ m);     // QuoteType2String, TickType2String, convert_orderstatus_cqg2lm

}  // namespace varnex
