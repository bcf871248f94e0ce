// SQLite record store: balance, position, order and deal records in one database file, with
// generic select / insert / update / delete by table name.
//
// Everything that talks to the database goes through the host's own sqlite3 module, so the
// connection and cursor callers see are the library's objects, with its errors and defaults (the
// 5-second busy wait, the same-thread check). What stays native is the per-row work that the
// framework pays on every record: checking names, converting values and building the statement
// text and its parameter tuple.
#include <pybind11/pybind11.h>

#include <datetime.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lt/args.hpp"
#include "lt/host.hpp"
#include "lt/module.hpp"
#include "statement.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kConfigMessage =
    "`sqlite3` is activated, and its path must be specified in `DB` variable in lumora_trader_config";
constexpr const char* kDbFile = "/lumora_trader.db";

constexpr const char* kModuleDoc = R"doc(SQLite record store of the framework.

`DB()` opens "lumora_trader.db" in the directory configured as `DB["sqlite3"]` of
`lumora_trader_config`, makes sure the tables `balance`, `position`, `trading_order` and
`trading_deal` exist, and offers select, insert, update and delete by table name, and dropping a
table. Every successful statement is committed at once; a failed one is rolled back and its error
raised unchanged.

A `DB` may be used only by the thread that built it: a process that stores records from several
threads builds one `DB` in each. The module-wide `lock` serialises the statements of all instances;
a thread that holds it must not call into `DB`.

Values always travel to the database as bound parameters. Table and column names must be plain
identifiers (ASCII letters, digits and underscores, not starting with a digit); any other name is
refused with ValueError before anything runs.

SECURITY: the `condition_str` keyword of `select_records`, `update_records` and `delete_records` is
placed into the statement as SQL text, unchanged. It is meant for fixed fragments written in the
framework's own code (a comparison, a range test). It must never be built from outside input
(chat commands, files, network data, user-entered text): pass such values as ordinary keyword
conditions, which are bound as parameters.)doc";

// Host objects the module keeps for its whole life. The module refuses a second initialisation,
// and these are deliberately never freed: releasing them at process exit would run after the
// interpreter is gone.
struct State {
    PyObject* module_dict = nullptr;   // the module's globals: `lock`, `sqlite3`, `pd` are read here
    PyTypeObject* np_int64 = nullptr;  // numpy.int64
    PyObject* s_acquire = nullptr;
    PyObject* s_release = nullptr;
    PyObject* s_execute = nullptr;
    PyObject* s_commit = nullptr;
    PyObject* s_rollback = nullptr;
    PyObject* s_close = nullptr;
    PyObject* s_cursor = nullptr;
    PyObject* s_conn = nullptr;
    PyObject* s_fetchall = nullptr;
    PyObject* s_description = nullptr;
    PyObject* s_strftime = nullptr;
    PyObject* s_datetime_format = nullptr;
    PyObject* s_comma = nullptr;
    PyObject* s_condition_str = nullptr;
};
State* g = nullptr;

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return s;
}

py::object steal_or_throw(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

py::object getattr_(py::handle obj, PyObject* name) {
    return steal_or_throw(PyObject_GetAttr(obj.ptr(), name));
}

py::object call_method0(py::handle obj, PyObject* name) {
    return steal_or_throw(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

py::object call_method1(py::handle obj, PyObject* name, py::handle arg) {
    return steal_or_throw(PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr()));
}

py::object call_method2(py::handle obj, PyObject* name, py::handle a, py::handle b) {
    return steal_or_throw(PyObject_CallMethodObjArgs(obj.ptr(), name, a.ptr(), b.ptr(), nullptr));
}

// A module global read at call time, like the host reads a global of a module written in Python.
py::object module_global(const char* name) {
    PyObject* v = PyDict_GetItemString(g->module_dict, name);  // borrowed
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// ---------------------------------------------------------------------------------------------
// The module lock, taken through the host: its acquire() releases the GIL while it waits.

class LockHold {
public:
    LockHold() : lock_(module_global("lock")) { call_method0(lock_, g->s_acquire); }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
    // Normal path: a failing release is reported to the caller.
    void release() {
        held_ = false;
        call_method0(lock_, g->s_release);
    }
    // Error path: the statement's own error is the one the caller must see.
    ~LockHold() {
        if (!held_) return;
        py::error_scope keep_pending_error;
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), g->s_release);
        if (r)
            Py_DECREF(r);
        else
            PyErr_Clear();
    }

private:
    py::object lock_;
    bool held_ = true;
};

// Ends the transaction a failed statement left open, so other connections are not kept waiting
// on it. Its own failure (closed connection, foreign thread) must not hide the statement's error.
void rollback_quietly(py::handle self) noexcept {
    py::error_scope keep_pending_error;
    PyObject* conn = PyObject_GetAttr(self.ptr(), g->s_conn);
    if (conn) {
        PyObject* r = PyObject_CallMethodNoArgs(conn, g->s_rollback);
        Py_XDECREF(r);
        Py_DECREF(conn);
    }
    PyErr_Clear();
}

// ---------------------------------------------------------------------------------------------
// Names placed into SQL text: host texts read as plain names for the statement builder.

// The ASCII text of a host text; nullopt for anything that cannot be a plain identifier.
std::optional<std::string_view> ascii_text(PyObject* name) {
    if (!PyUnicode_Check(name) || !PyUnicode_IS_ASCII(name)) return std::nullopt;
    return std::string_view(static_cast<const char*>(PyUnicode_DATA(name)),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(name)));
}

// The name as the builder takes it; ValueError naming the host value when it is not a plain
// identifier. `what` is "table" or "column".
std::string_view checked_name(PyObject* name, const char* what) {
    auto text = ascii_text(name);
    if (!text || !lt_db::is_plain_identifier(*text)) {
        py::object shown = steal_or_throw(PyObject_Repr(name));
        PyErr_Format(PyExc_ValueError,
                     "Invalid %s name: %U (names must be letters, digits and underscores, not "
                     "starting with a digit)",
                     what, shown.ptr());
        throw py::error_already_set();
    }
    return *text;
}

py::str to_str(const std::string& sql) {
    return py::reinterpret_steal<py::str>(
        steal_or_throw(PyUnicode_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())))
            .release());
}

// ---------------------------------------------------------------------------------------------
// Value conversion: what a record value is bound as.

void put2(char* out, int v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

PyObject* format_datetime(PyObject* value) {
    const int year = PyDateTime_GET_YEAR(value);
    // Exact datetimes from year 1000 on are formatted here; subtypes (which may format
    // themselves differently) and early years (whose %Y the platform may not pad) go to the host.
    if (!PyDateTime_CheckExact(value) || year < 1000) {
        return PyObject_CallMethodOneArg(value, g->s_strftime, g->s_datetime_format);
    }
    char buf[19];
    buf[0] = static_cast<char>('0' + year / 1000);
    buf[1] = static_cast<char>('0' + year / 100 % 10);
    put2(buf + 2, year % 100);
    buf[4] = '-';
    put2(buf + 5, PyDateTime_GET_MONTH(value));
    buf[7] = '-';
    put2(buf + 8, PyDateTime_GET_DAY(value));
    buf[10] = ' ';
    put2(buf + 11, PyDateTime_DATE_GET_HOUR(value));
    buf[13] = ':';
    put2(buf + 14, PyDateTime_DATE_GET_MINUTE(value));
    buf[16] = ':';
    put2(buf + 17, PyDateTime_DATE_GET_SECOND(value));
    return PyUnicode_FromStringAndSize(buf, sizeof buf);
}

[[noreturn]] void raise_unsupported(PyObject* value) {
    py::object text = steal_or_throw(PyObject_Str(value));
    py::object type_text = steal_or_throw(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(value))));
    PyErr_Format(PyExc_ValueError, "Data format is not support! type(%U)=%U", text.ptr(),
                 type_text.ptr());
    throw py::error_already_set();
}

// Returns a new reference to the value to bind.
PyObject* convert_value(PyObject* value) {
    // Exact texts, floats and integers are bound as they are (the common case, no new object).
    if (PyUnicode_CheckExact(value) || PyFloat_CheckExact(value)) return Py_NewRef(value);
    if (PyLong_CheckExact(value)) return Py_NewRef(value);  // beyond 64 bits: the library's OverflowError
    if (PyUnicode_Check(value)) return PyUnicode_FromObject(value);
    if (PyFloat_Check(value)) return PyFloat_FromDouble(PyFloat_AS_DOUBLE(value));
    if (PyLong_Check(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        // Never narrowed or turned into a float: out of range, the library refuses it itself.
        if (overflow) return Py_NewRef(value);
        return PyLong_FromLongLong(v);
    }
    if (PyObject_TypeCheck(value, g->np_int64)) return PyNumber_Index(value);
    if (PyDateTime_Check(value)) return format_datetime(value);
    raise_unsupported(value);
}

py::object convert(py::handle value) { return steal_or_throw(convert_value(value.ptr())); }

// ---------------------------------------------------------------------------------------------
// The inputs of one statement, read from the call in statement order: names checked and values
// converted one entry after the other, so the first bad entry is the one reported, and nothing runs
// when any is bad. The host objects behind the builder's views are held here, as converting a
// value may run the caller's code, which could drop them from the caller's containers.

struct Inputs {
    std::vector<py::object> held;
    std::vector<std::string_view> columns;      // assigned or inserted columns
    std::vector<lt_db::Condition> conditions;
    std::vector<py::object> values;             // one per input; none for a fragment

    std::string_view hold_name(PyObject* name, const char* what) {
        held.push_back(py::reinterpret_borrow<py::object>(name));
        return checked_name(name, what);
    }

    void add_column(PyObject* name, PyObject* value) {
        columns.push_back(hold_name(name, "column"));
        values.push_back(convert(value));
    }

    // Keyword equality tests joined with AND, plus the trusted `condition_str` fragment.
    void add_conditions(PyObject* kwargs) {
        if (!kwargs) return;
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (PyUnicode_Check(key) && PyUnicode_Compare(key, g->s_condition_str) == 0) {
                py::object fragment = steal_or_throw(PyObject_Str(value));
                Py_ssize_t n = 0;
                const char* p = PyUnicode_AsUTF8AndSize(fragment.ptr(), &n);
                if (!p) throw py::error_already_set();
                held.push_back(std::move(fragment));
                conditions.push_back({std::string_view(p, static_cast<size_t>(n)), true});
                values.emplace_back();
            } else {
                conditions.push_back({hold_name(key, "column"), false});
                values.push_back(convert(value));
            }
        }
    }

    // The values in the order the statement binds them.
    py::tuple bound(const lt_db::Statement& statement) {
        py::tuple t(statement.bound.size());
        for (size_t i = 0; i < statement.bound.size(); ++i)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i),
                             values[statement.bound[i]].inc_ref().ptr());
        return t;
    }
};

// ---------------------------------------------------------------------------------------------
// Argument binding: named parameters as the host binds them, every other keyword left over for
// the operation (columns or conditions), in the caller's order.

struct Bound {
    std::vector<py::object> params;  // self first
    py::dict rest;
};

Bound bind(const lt::Signature& sig, std::initializer_list<const char*> names, const py::args& args,
           const py::kwargs& kwargs) {
    Bound b;
    bool any_named = false;
    for (const char* n : names) any_named = any_named || kwargs.contains(n);
    py::dict named;
    if (!any_named) {
        b.rest = kwargs;
    } else {
        for (auto item : kwargs) {
            bool is_named = false;
            for (const char* n : names)
                is_named = is_named || (PyUnicode_Check(item.first.ptr()) &&
                                        PyUnicode_CompareWithASCIIString(item.first.ptr(), n) == 0);
            (is_named ? named : b.rest)[item.first] = item.second;
        }
    }
    b.params = sig.bind(args, py::reinterpret_borrow<py::kwargs>(named));
    return b;
}

const lt::Signature& signature(const char* name, std::vector<lt::Signature::Param> params) {
    // Each call site builds its signature once; kept for the process's life.
    return *new lt::Signature(std::string("DB.") + name, std::move(params));
}

// ---------------------------------------------------------------------------------------------
// Configuration and statements.

py::object db_path() {
    try {
        py::module_ config = py::module_::import("lumora_trader_config");
        if (!py::hasattr(config, "DB")) {
            py::object file = py::getattr(config, "__file__", py::none());
            std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
            py::object error = py::module_::import("builtins")
                                   .attr("ImportError")("cannot import name 'DB' from "
                                                        "'lumora_trader_config' (" + where + ")",
                                                        py::arg("name") = "lumora_trader_config",
                                                        py::arg("path") = file);
            PyErr_SetObject(PyExc_ImportError, error.ptr());
            throw py::error_already_set();
        }
        py::object entry = steal_or_throw(PyObject_GetItem(config.attr("DB").ptr(), py::str("sqlite3").ptr()));
        // Only a text names a directory; none, numbers, path objects and text subtypes do not.
        if (!PyUnicode_CheckExact(entry.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(entry.ptr())->tp_name);
            throw py::error_already_set();
        }
        return entry;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::raise_from(e, PyExc_ValueError, kConfigMessage);
        throw py::error_already_set();
    }
}

// Runs one statement and commits it, holding the module lock. On failure the statement's
// transaction is rolled back, the lock released and the original error raised unchanged.
void run_statement(py::handle self, py::handle sql, py::handle parameters) {
    LockHold hold;
    try {
        py::object cursor = getattr_(self, g->s_cursor);
        if (parameters.is_none())
            call_method1(cursor, g->s_execute, sql);
        else
            call_method2(cursor, g->s_execute, sql, parameters);
        call_method0(self, g->s_commit);
    } catch (...) {
        rollback_quietly(self);
        throw;
    }
    hold.release();
}

// The record operations and the table creations hand their statement to the instance's own
// `execute`, looked up at each call, so a subclass or a wrapped `execute` sees every write.
void call_execute(py::handle self, const std::string& sql, py::handle parameters) {
    py::str statement = to_str(sql);
    if (parameters.is_none())
        call_method1(self, g->s_execute, statement);
    else
        call_method2(self, g->s_execute, statement, parameters);
}

void db_init(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("__init__", {"self"});
    auto p = sig.bind(args, kwargs);
    py::handle self = p[0];
    // The look-up is the module's global, read now, so a caller that rebinds it is followed.
    // Joined as host texts, so a directory name that is not valid UTF-8 (surrogate-escaped by the
    // host) reaches the library exactly as configured.
    py::object folder = steal_or_throw(PyObject_Str(module_global("_db_path")().ptr()));
    py::object path = steal_or_throw(PyUnicode_Concat(folder.ptr(), py::str(kDbFile).ptr()));
    py::object conn = module_global("sqlite3").attr("connect")(path);
    self.attr("conn") = conn;
    self.attr("cursor") = call_method0(conn, g->s_cursor);
    for (const char* create :
         {"create_balance_table", "create_position_table", "create_order_table", "create_deal_table"})
        self.attr(create)();
}

void db_execute(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("execute", {"self", "sql", {"parameters", py::none()}});
    auto p = sig.bind(args, kwargs);
    lt::arg_str(p[1], "sql");
    run_statement(p[0], p[1], p[2]);
}

void db_commit(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("commit", {"self"});
    auto p = sig.bind(args, kwargs);
    call_method0(getattr_(p[0], g->s_conn), g->s_commit);
}

void db_close(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("close", {"self"});
    auto p = sig.bind(args, kwargs);
    LockHold hold;
    call_method0(getattr_(p[0], g->s_cursor), g->s_close);
    call_method0(getattr_(p[0], g->s_conn), g->s_close);
    hold.release();
}

template <lt_db::Table T>
void create_table(py::args args, py::kwargs kwargs, const lt::Signature& sig) {
    auto p = sig.bind(args, kwargs);
    call_execute(p[0], lt_db::create_statement(T), py::none());
}

// ---------------------------------------------------------------------------------------------
// Record operations.

py::object db_parse_sql_value(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("_parse_sql_value", {"self", "value"});
    auto p = sig.bind(args, kwargs);
    return convert(p[1]);
}

py::object db_parse_sql_where_condition(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("_parse_sql_where_condition", {"self"});
    auto b = bind(sig, {"self"}, args, kwargs);
    Inputs in;
    in.add_conditions(b.rest.ptr());
    const lt_db::Statement where = lt_db::where_clause(in.conditions);
    py::list out(where.bound.size());
    for (size_t i = 0; i < where.bound.size(); ++i) out[i] = in.values[where.bound[i]];
    return py::make_tuple(to_str(where.text), out);
}

py::object db_select_records(py::args args, py::kwargs kwargs) {
    static const auto& sig =
        signature("select_records", {"self", "table_name", {"columns", py::none()}});
    auto b = bind(sig, {"self", "table_name", "columns"}, args, kwargs);
    py::handle self = b.params[0];
    py::str table_name = lt::arg_str(b.params[1], "table_name");
    py::object columns = lt::arg_list_or_none(b.params[2], "columns");

    Inputs in;
    if (!columns.is_none()) {
        // Joining first gives the host's own error for an entry that is not text.
        steal_or_throw(PyUnicode_Join(g->s_comma, columns.ptr()));
        for (py::handle c : columns) in.columns.push_back(in.hold_name(c.ptr(), "column"));
    }
    const std::string_view table = checked_name(table_name.ptr(), "table");
    in.add_conditions(b.rest.ptr());
    const lt_db::Statement statement = lt_db::select_statement(
        table, columns.is_none() ? std::nullopt : std::optional(std::span(in.columns)),
        in.conditions);
    py::tuple params = in.bound(statement);
    py::str text = to_str(statement.text);

    py::object frame_type = module_global("pd").attr("DataFrame");
    LockHold hold;
    py::object frame;
    try {
        py::object cursor = getattr_(self, g->s_cursor);
        call_method2(cursor, g->s_execute, text, params);
        call_method0(self, g->s_commit);
        py::object rows = call_method0(cursor, g->s_fetchall);
        py::object description = getattr_(cursor, g->s_description);
        py::list names;
        for (py::handle entry : description) names.append(entry[py::int_(0)]);
        frame = frame_type(rows, py::arg("columns") = names);
    } catch (...) {
        rollback_quietly(self);
        throw;
    }
    hold.release();
    return frame;
}

void db_insert_records(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("insert_records", {"self", "table_name"});
    auto b = bind(sig, {"self", "table_name"}, args, kwargs);
    py::str table_name = lt::arg_str(b.params[1], "table_name");
    lt::check_assert(PyDict_GET_SIZE(b.rest.ptr()) > 0, "Must provide columns and values when inserting!");

    const std::string_view table = checked_name(table_name.ptr(), "table");
    Inputs in;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(b.rest.ptr(), &pos, &key, &value)) in.add_column(key, value);
    const lt_db::Statement statement = lt_db::insert_statement(table, in.columns);
    call_execute(b.params[0], statement.text, in.bound(statement));
}

void db_update_records(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("update_records", {"self", "table_name", "columns"});
    auto b = bind(sig, {"self", "table_name", "columns"}, args, kwargs);
    py::str table_name = lt::arg_str(b.params[1], "table_name");
    py::dict columns = lt::arg_dict(b.params[2], "columns");
    lt::check_assert(PyDict_GET_SIZE(columns.ptr()) > 0, "At least one column needs to be updated!");

    const std::string_view table = checked_name(table_name.ptr(), "table");
    Inputs in;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(columns.ptr(), &pos, &key, &value)) in.add_column(key, value);
    in.add_conditions(b.rest.ptr());
    const lt_db::Statement statement = lt_db::update_statement(table, in.columns, in.conditions);
    call_execute(b.params[0], statement.text, in.bound(statement));
}

void db_delete_records(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("delete_records", {"self", "table_name"});
    auto b = bind(sig, {"self", "table_name"}, args, kwargs);
    py::str table_name = lt::arg_str(b.params[1], "table_name");
    const std::string_view table = checked_name(table_name.ptr(), "table");
    Inputs in;
    in.add_conditions(b.rest.ptr());
    const lt_db::Statement statement = lt_db::delete_statement(table, in.conditions);
    call_execute(b.params[0], statement.text, in.bound(statement));
}

void db_delete_table(py::args args, py::kwargs kwargs) {
    static const auto& sig = signature("delete_table", {"self", "table_name"});
    auto p = sig.bind(args, kwargs);
    py::str table_name = lt::arg_str(p[1], "table_name");
    call_execute(p[0], lt_db::drop_statement(checked_name(table_name.ptr(), "table")), py::none());
}

}  // namespace
LT_MODULE(db, "lumora_trader.plugins.sqlite3.db", m) {
    m.doc() = kModuleDoc;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    // Load-time names, in the order callers find them on the module.
    m.attr("threading") = py::module_::import("threading");
    m.attr("sqlite3") = py::module_::import("sqlite3");
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("pd") = py::module_::import("pandas");
    py::module_ np = py::module_::import("numpy");
    m.attr("np") = np;

    auto* state = new State();
    state->module_dict = py::dict(m.attr("__dict__")).release().ptr();
    py::object int64 = np.attr("int64");
    if (!PyType_Check(int64.ptr())) throw py::type_error("numpy.int64 is not a type");
    state->np_int64 = reinterpret_cast<PyTypeObject*>(int64.release().ptr());
    state->s_acquire = intern("acquire");
    state->s_release = intern("release");
    state->s_execute = intern("execute");
    state->s_commit = intern("commit");
    state->s_rollback = intern("rollback");
    state->s_close = intern("close");
    state->s_cursor = intern("cursor");
    state->s_conn = intern("conn");
    state->s_fetchall = intern("fetchall");
    state->s_description = intern("description");
    state->s_strftime = intern("strftime");
    state->s_datetime_format = intern("%Y-%m-%d %H:%M:%S");
    state->s_comma = intern(",");
    state->s_condition_str = intern("condition_str");
    g = state;

    m.attr("lock") = m.attr("threading").attr("Lock")();

    m.def("_db_path", &db_path,
          "Directory of the database file, read from lumora_trader_config.DB[\"sqlite3\"] at every "
          "call; ValueError when it cannot be read or is not text.");

    lt::ClassBuilder cls(m, "DB");
    cls.doc("Connection to the record store's database file; see the module documentation.\n\n"
            "`condition_str` is trusted SQL text: never build it from outside input.");
    // pybind11 treats a function named __init__ as one of its own constructors, so it is made
    // under another name and stored as __init__ directly.
    cls.ns()["__init__"] = lt::as_method(py::cpp_function(&db_init, py::name("_init")));
    cls.def("execute", &db_execute, "Runs one statement with optional bound parameters and commits it.");
    cls.def("commit", &db_commit);
    cls.def("close", &db_close);
    cls.def("create_balance_table", [](py::args a, py::kwargs k) {
        static const auto& sig = signature("create_balance_table", {"self"});
        create_table<lt_db::Table::Balance>(a, k, sig);
    });
    cls.def("create_position_table", [](py::args a, py::kwargs k) {
        static const auto& sig = signature("create_position_table", {"self"});
        create_table<lt_db::Table::Position>(a, k, sig);
    });
    cls.def("create_order_table", [](py::args a, py::kwargs k) {
        static const auto& sig = signature("create_order_table", {"self"});
        create_table<lt_db::Table::Order>(a, k, sig);
    });
    cls.def("create_deal_table", [](py::args a, py::kwargs k) {
        static const auto& sig = signature("create_deal_table", {"self"});
        create_table<lt_db::Table::Deal>(a, k, sig);
    });
    cls.def("_parse_sql_value", &db_parse_sql_value);
    cls.def("_parse_sql_where_condition", &db_parse_sql_where_condition);
    cls.def("select_records", &db_select_records,
            "select_records(table_name, columns=None, **conditions) -> DataFrame\n\n"
            "Equality conditions are bound as parameters; `condition_str` is trusted SQL text and "
            "must never be built from outside input.");
    cls.def("insert_records", &db_insert_records, "insert_records(table_name, **values) -> None");
    cls.def("update_records", &db_update_records,
            "update_records(table_name, columns, **conditions) -> None\n\n"
            "`condition_str` is trusted SQL text and must never be built from outside input.");
    cls.def("delete_records", &db_delete_records,
            "delete_records(table_name, **conditions) -> None\n\n"
            "`condition_str` is trusted SQL text and must never be built from outside input.");
    cls.def("delete_table", &db_delete_table, "delete_table(table_name) -> None");
    cls.build();
}
