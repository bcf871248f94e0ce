#include "mask.hpp"

#include <unordered_set>
#include <vector>

#include "lt/host.hpp"

namespace lt_bot {
namespace {

// Known tokens: the raw text and its percent-encoded form as it could appear in an address.
// Touched only with the GIL held; kept for the process's life.
py::list tokens() {
    return py::reinterpret_borrow<py::list>(lt::once([] { return py::list(); }));
}

py::object url_quoted(py::handle text) {
    const py::object& quote =
        lt::once([] { return py::module_::import("urllib.parse").attr("quote"); });
    return quote(text, py::arg("safe") = "");
}

void add_token_form(const py::object& form) {
    if (py::len(form) == 0) return;
    if (PySequence_Contains(tokens().ptr(), form.ptr()) == 1) return;
    PyErr_Clear();
    tokens().append(form);
}

std::vector<py::object> forms_with(py::handle extra) {
    std::vector<py::object> forms;
    for (py::handle t : tokens()) forms.push_back(py::reinterpret_borrow<py::object>(t));
    if (extra && PyUnicode_Check(extra.ptr()) && PyUnicode_GET_LENGTH(extra.ptr()) > 0) {
        forms.push_back(py::reinterpret_borrow<py::object>(extra));
        forms.push_back(url_quoted(extra));
    }
    return forms;
}

// Returns a new reference to the masked text, or null when `text` holds no token.
py::object masked_text(py::handle text, const std::vector<py::object>& forms) {
    if (!PyUnicode_Check(text.ptr())) return py::object();
    py::object out = py::reinterpret_borrow<py::object>(text);
    bool changed = false;
    py::str mask(kMaskedToken);
    for (const auto& form : forms) {
        int has = PyUnicode_Contains(out.ptr(), form.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) continue;
        PyObject* r = PyUnicode_Replace(out.ptr(), form.ptr(), mask.ptr(), -1);
        if (!r) throw py::error_already_set();
        out = py::reinterpret_steal<py::object>(r);
        changed = true;
    }
    return changed ? out : py::object();
}

// Masks one error's own texts; errors it holds (a network error's reason, say) go on `todo`.
void mask_one(py::handle exc, const std::vector<py::object>& forms, std::vector<py::object>& todo) {
    py::object args = exc.attr("args");
    if (PyTuple_Check(args.ptr())) {
        py::tuple old = py::reinterpret_borrow<py::tuple>(args);
        py::tuple fresh(old.size());
        bool changed = false;
        for (size_t i = 0; i < old.size(); ++i) {
            py::object m = masked_text(old[i], forms);
            if (m) changed = true;
            fresh[i] = m ? m : py::reinterpret_borrow<py::object>(old[i]);
        }
        if (changed) exc.attr("args") = fresh;
    }
    // The chat library's errors keep their text in a slot, not in their arguments.
    if (py::hasattr(exc, "message")) {
        py::object m = masked_text(exc.attr("message"), forms);
        if (m) exc.attr("message") = m;
    }
    py::object dict = py::getattr(exc, "__dict__", py::none());
    if (!PyDict_Check(dict.ptr())) return;
    py::dict d = py::reinterpret_borrow<py::dict>(dict);
    // Held entries: replacing a note below releases the old one, whose finaliser is host code that
    // may change this mapping while it is walked.
    const auto entries = lt::held_items(d);
    std::vector<std::pair<py::object, py::object>> updates;
    for (const auto& [key, value] : entries) {
        py::object m = masked_text(value, forms);
        if (m) {
            updates.emplace_back(key, m);
        } else if (PyExceptionInstance_Check(value.ptr())) {
            todo.push_back(value);
        } else if (PyList_Check(value.ptr())) {  // __notes__
            py::list l = py::reinterpret_borrow<py::list>(value);
            for (size_t i = 0; i < l.size(); ++i) {
                py::object mi = masked_text(l[i], forms);
                if (mi) l[i] = mi;
            }
        }
    }
    for (auto& [k, v] : updates) d[k] = v;
}

// Walks the error, what it holds and its cause and context links: the traceback printer shows
// the whole chain.
void mask_chain(py::handle exc, const std::vector<py::object>& forms) {
    // The errors already masked are held, not only remembered by address: masking runs host code
    // (attribute setters) that may unlink one from the chain, and a freed error's address could
    // come back as a new one that would then be skipped.
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> masked;
    std::vector<py::object> todo{py::reinterpret_borrow<py::object>(exc)};
    while (!todo.empty() && seen.size() < 64) {
        py::object cur = todo.back();
        todo.pop_back();
        if (!cur || !PyExceptionInstance_Check(cur.ptr())) continue;
        if (!seen.insert(cur.ptr()).second) continue;
        masked.push_back(cur);
        mask_one(cur, forms, todo);
        if (PyObject* cause = PyException_GetCause(cur.ptr()))
            todo.push_back(py::reinterpret_steal<py::object>(cause));
        if (PyObject* context = PyException_GetContext(cur.ptr()))
            todo.push_back(py::reinterpret_steal<py::object>(context));
    }
}

// Rewrites one log record in place: its message (with its arguments), the error it carries and
// any text already made from them.
void mask_record(py::handle record, const std::vector<py::object>& forms) {
    try {
        py::object m = masked_text(record.attr("getMessage")(), forms);
        if (m) {
            record.attr("msg") = m;
            record.attr("args") = py::none();
        }
    } catch (py::error_already_set&) {
        // A message that does not format is reported by the logging machinery with its raw
        // arguments, so those are masked one by one instead.
        py::object args = py::getattr(record, "args", py::none());
        if (PyTuple_Check(args.ptr())) {
            py::tuple old = py::reinterpret_borrow<py::tuple>(args);
            py::tuple fresh(old.size());
            for (size_t i = 0; i < old.size(); ++i) {
                py::object m = masked_text(old[i], forms);
                fresh[i] = m ? m : py::reinterpret_borrow<py::object>(old[i]);
                if (PyExceptionInstance_Check(old[i].ptr())) mask_chain(old[i], forms);
            }
            record.attr("args") = fresh;
        }
        py::object m = masked_text(py::getattr(record, "msg", py::none()), forms);
        if (m) record.attr("msg") = m;
    }
    py::object exc_info = py::getattr(record, "exc_info", py::none());
    if (PyTuple_Check(exc_info.ptr()) && py::len(exc_info) >= 2)
        mask_chain(py::reinterpret_borrow<py::tuple>(exc_info)[1], forms);
    for (const char* name : {"exc_text", "stack_info"}) {
        py::object m = masked_text(py::getattr(record, name, py::none()), forms);
        if (m) record.attr(name) = m;
    }
}

// The record factory in force before ours; every record is made by it, then masked. Set once,
// before ours is in force.
PyObject* previous_factory = nullptr;

py::object make_record(const py::args& args, const py::kwargs& kwargs) {
    py::object record = py::reinterpret_borrow<py::object>(previous_factory)(*args, **kwargs);
    auto forms = forms_with(py::handle());
    if (forms.empty()) return record;
    try {
        mask_record(record, forms);
    } catch (py::error_already_set&) {
        // Masking must never cost the record; what could not be rewritten stays as it was.
    }
    return record;
}

}  // namespace

void register_token(const py::str& token) {
    add_token_form(token);
    add_token_form(url_quoted(token));
}

void mask_exception(py::handle exc, py::handle extra) {
    auto forms = forms_with(extra);
    if (forms.empty()) return;
    mask_chain(exc, forms);
}

void mask_error(py::error_already_set& e, py::handle extra) {
    // Masking must never replace the error being reported.
    py::error_scope keep;
    try {
        mask_exception(e.value(), extra);
    } catch (py::error_already_set&) {
    }
}

namespace {

void install_factory() {
    // Every record of every logger is made by the record factory, whatever logger it goes to and
    // whenever that logger was created: the chat library's own, its bundled HTTP client's or the
    // standalone one it falls back on. Filters on loggers would miss records that a child logger
    // passes up to its parents' handlers, and loggers made later.
    py::module_ logging = py::module_::import("logging");
    py::object previous = logging.attr("getLogRecordFactory")();
    py::cpp_function factory(&make_record, py::name("mask_telegram_token"));
    // Known before ours is in force: a record made at once on another thread finds it.
    Py_XDECREF(previous_factory);
    previous_factory = previous.release().ptr();
    logging.attr("setLogRecordFactory")(factory);
}

}  // namespace

void install_log_masks() {
    // Once per process, also when bots are built on several threads at once: installing is host
    // code, during which another thread may come here too, and ours installed twice would find
    // itself as the factory before it and call itself for ever.
    lt::once([] {
        install_factory();
        return py::none();
    });
}

}  // namespace lt_bot
