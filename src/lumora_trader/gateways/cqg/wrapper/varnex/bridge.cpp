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

// ---- Requests in flight -------------------------------------------------------------------

namespace {

// kKeepsLate: whether a request still unanswered when its wait runs out waits on for a late answer.
enum Field : Py_ssize_t { kKey, kEvent, kAnswer, kKeepsLate, kFields };

const char* const kRequestKinds[] = {kQuoteRequests, kOrderbookRequests, kBarRequests,
                                     kOrderRequests, kLateOrders};

py::list requests_of(py::handle self, const char* kind) {
    py::object lists = self.attr("_requests");
    py::object list = get_item(lists, py::str(kind));
    if (!PyList_CheckExact(list.ptr()))
        lt::raise(PyExc_TypeError, std::string("VARNEX._requests[") + kind + "] is not a list");
    return py::reinterpret_steal<py::list>(list.release());
}

// An entry as Request makes it; anything else found in a request list is passed over.
bool is_entry(py::handle entry) {
    return PyList_CheckExact(entry.ptr()) && PyList_GET_SIZE(entry.ptr()) == kFields;
}

py::object field(py::handle entry, Field which) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entry.ptr(), which));
}

void set_field(py::handle entry, Field which, py::handle value) {
    // The list steals the new reference; what it replaces is an empty slot, none or a bool, whose
    // release runs no host code.
    PyList_SetItem(entry.ptr(), which, py::reinterpret_borrow<py::object>(value).release().ptr());
}

// Removes `entry` from `list` by identity; false when it is no longer there. Runs no host code.
bool remove_entry(py::handle list, py::handle entry) {
    Py_ssize_t size = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (PyList_GET_ITEM(list.ptr(), i) != entry.ptr()) continue;
        if (PyList_SetSlice(list.ptr(), i, i + 1, nullptr) < 0) lt::throw_pending();
        return true;
    }
    return false;
}

}  // namespace

void init_requests(py::handle self) {
    py::dict lists;
    for (const char* kind : kRequestKinds) lists[py::str(kind)] = py::list();
    self.attr("_requests") = lists;
    self.attr("_session_lock") = global("threading").attr("RLock")();
}

Request::Request(py::handle self, const char* kind, py::object key)
    : self_(py::reinterpret_borrow<py::object>(self)), kind_(kind), entry_(static_cast<size_t>(kFields)) {
    py::object event = global("threading").attr("Event")();
    set_field(entry_, kKey, key);
    set_field(entry_, kEvent, event);
    set_field(entry_, kAnswer, py::none());
    set_field(entry_, kKeepsLate, py::bool_(true));
    requests_of(self_, kind_).append(entry_);
}

Request::~Request() {
    if (!open_) return;
    // Leaving by an error: the entry goes, and the error in flight stays the one reported.
    try {
        py::list list = requests_of(self_, kind_);
        remove_entry(list, entry_);
    } catch (...) {
    }
}

py::object Request::wait() { return wait_event(field(entry_, kEvent)); }

bool Request::close(const char* late_kind) {
    py::list list = requests_of(self_, kind_);
    py::list late = late_kind ? requests_of(self_, late_kind) : py::list();
    open_ = false;
    // From here to the move no host code runs: an answer either took the entry already (and
    // marked it answered in the same step) or finds it in the late list.
    if (!remove_entry(list, entry_)) return true;
    const bool keeps_late = field(entry_, kKeepsLate).ptr() == Py_True;
    if (late_kind && keeps_late && PyList_Append(late.ptr(), entry_.ptr()) < 0) lt::throw_pending();
    return false;
}

py::object Request::answer() const { return field(entry_, kAnswer); }

namespace {

// Takes out of `kind` the requests whose key `matches` (every one, or only the first), marks
// each answered with `answer` and returns them, not yet woken.
py::list take_requests(py::handle self, const char* kind,
                       const std::function<bool(py::handle key)>& matches, bool all,
                       py::handle answer) {
    py::list taken;
    py::list list = requests_of(self, kind);
    if (PyList_GET_SIZE(list.ptr()) == 0) return taken;
    // Keys are compared on a snapshot: a comparison can run host code, during which other
    // threads enter and leave requests.
    py::list snapshot = lt::steal_as<py::list>(PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX));
    for (py::handle entry : snapshot) {
        if (!is_entry(entry) || !matches(field(entry, kKey))) continue;
        // Taken and answered in one step: a caller whose wait just ran out finds its request gone
        // from the list, and the answer in it.
        if (!remove_entry(list, entry)) continue;
        set_field(entry, kAnswer, answer);
        taken.append(entry);
        if (!all) break;
    }
    return taken;
}

}  // namespace

size_t answer_requests(py::handle self, const char* kind,
                       const std::function<bool(py::handle key)>& matches, bool all,
                       py::handle answer, const std::function<void()>& before_waking) {
    py::list taken = take_requests(self, kind, matches, all, answer);
    if (py::len(taken) != 0 && before_waking) before_waking();
    for (py::handle entry : taken) field(entry, kEvent).attr("set")();
    return py::len(taken);
}

size_t withdraw_requests(py::handle self, const char* kind,
                         const std::function<bool(py::handle key)>& matches) {
    return py::len(take_requests(self, kind, matches, /*all=*/true, py::none()));
}

void forgo_late_answers(py::handle self, const char* kind) {
    py::list list = requests_of(self, kind);
    // No host code runs here: a request whose wait runs out meanwhile is either still in the
    // list, and marked, or already moved on by its caller.
    for (py::handle entry : list)
        if (is_entry(entry)) set_field(entry, kKeepsLate, py::bool_(false));
}

void drop_requests(py::handle self, const char* kind) {
    py::list list = requests_of(self, kind);
    // The entries are released once the list is empty, so a finaliser they run sees it so.
    if (PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) lt::throw_pending();
}

py::object send_and_wait(py::handle event, Request& request, const std::function<void()>& send) {
    event.attr("clear")();
    send();
    return request.wait();
}

void subscribe_and_wait(py::handle self, const char* event_name, const char* method,
                        py::handle cqg_symbol, Request& request, const std::function<void()>& send) {
    std::string waiting = std::string("Waiting for ") + event_name + " in " + method + "(";
    send_and_wait(self.attr(event_name), request, [&] {
        send();
        trace(concat(waiting.c_str(), cqg_symbol) + py::str(")..."));
    });
    request.close();
    trace(std::string(event_name) + " is done.");
}

py::object object_key(py::handle raw, py::handle wrapped) { return py::make_tuple(raw, wrapped); }

bool names_object(py::handle key, py::handle candidate) {
    py::object raw = py::reinterpret_borrow<py::tuple>(key)[0];
    py::object wrapped = py::reinterpret_borrow<py::tuple>(key)[1];
    if (candidate.is(raw) || candidate.is(wrapped)) return true;
    return lt::equals(candidate, raw);
}

void answer_requests_of(py::handle self, const char* kind, py::handle answered_set) {
    if (answered_set.is_none() || PyList_GET_SIZE(requests_of(self, kind).ptr()) == 0) return;
    py::object request = dispatch(answered_set).attr("Request");
    answer_requests(self, kind, [&](py::handle key) { return names_object(key, request); },
                    /*all=*/true, py::none());
}

py::object session_lock(py::handle self) { return self.attr("_session_lock"); }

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
