// SQLite record store: balance, position, order and deal records in one database file, with
// generic select / insert / update / delete by table name.
//
// Everything that talks to the database goes through the host's own sqlite3 module, so the
// connection and cursor callers see are the library's objects, with its errors and defaults (the
// 5-second busy wait, the same-thread check). What stays native is the per-row work that the
// framework pays on every record: checking names, converting values and building the statement
// text (statement.cpp, free of host types) and its parameter tuple.
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lt/bind.hpp"
#include "lt/datetime_api.hpp"
#include "lt/host.hpp"
#include "lt/module.hpp"
#include "statement.hpp"

namespace py = pybind11;

namespace {

using lt::steal;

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

PyObject* intern(const char* text) { return steal(PyUnicode_InternFromString(text)).release().ptr(); }

py::object getattr_(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

py::object call_method0(py::handle obj, PyObject* name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

py::object call_method1(py::handle obj, PyObject* name, py::handle arg) {
    return steal(PyObject_CallMethodOneArg(obj.ptr(), name, arg.ptr()));
}

py::object call_method2(py::handle obj, PyObject* name, py::handle a, py::handle b) {
    return steal(PyObject_CallMethodObjArgs(obj.ptr(), name, a.ptr(), b.ptr(), nullptr));
}

// A module global read at call time, like the host reads a global of a module written in Python.
py::object module_global(const char* name) {
    PyObject* v = PyDict_GetItemString(g->module_dict, name);  // borrowed
    if (!v) lt::raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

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

// Runs `body` holding the module lock, taken through the host (its acquire() releases the GIL
// while it waits). On failure the statement's transaction is rolled back, the lock released and
// the original error raised unchanged.
template <class F>
auto with_statement_lock(py::handle self, F&& body) -> decltype(body()) {
    return lt::with_lock(module_global("lock"), [&]() -> decltype(body()) {
        try {
            return body();
        } catch (...) {
            rollback_quietly(self);
            throw;
        }
    });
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
        py::object shown = steal(PyObject_Repr(name));
        PyErr_Format(PyExc_ValueError,
                     "Invalid %s name: %U (names must be letters, digits and underscores, not "
                     "starting with a digit)",
                     what, shown.ptr());
        lt::throw_pending();
    }
    return *text;
}

py::str to_str(const std::string& sql) {
    return lt::steal_as<py::str>(
        PyUnicode_FromStringAndSize(sql.data(), static_cast<Py_ssize_t>(sql.size())));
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
    // The text form is the caller's code and may drop every other reference to the value (an
    // entry of a mapping that removes itself); the type is read after it.
    py::object keep = py::reinterpret_borrow<py::object>(value);
    py::object text = steal(PyObject_Str(value));
    py::object type_text = steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(value))));
    PyErr_Format(PyExc_ValueError, "Data format is not support! type(%U)=%U", text.ptr(),
                 type_text.ptr());
    lt::throw_pending();
}

// Returns a new reference to the value to bind. The caller holds `value`: a subtype's own methods
// (strftime, __index__, __str__) may run here.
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

py::object convert(const py::object& value) { return steal(convert_value(value.ptr())); }

// ---------------------------------------------------------------------------------------------
// The inputs of one statement, read from the call in statement order: names checked and values
// converted one entry after the other, so the first bad entry is the one reported, and nothing runs
// when any is bad. The entries are those the call was given, whatever the caller's code does to its
// containers meanwhile.

struct Inputs {
    std::vector<std::string_view> columns;  // assigned or inserted columns
    std::vector<lt_db::Condition> conditions;
    std::vector<py::object> values;  // one per input; none for a fragment
    // Host texts behind the views into them (names and fragment texts), kept for the call.
    std::vector<py::object> held;

    std::string_view held_name(py::object name) {
        held.push_back(std::move(name));
        return checked_name(held.back().ptr(), "column");
    }

    // Each entry of a mapping of column names to values.
    void add_columns(const py::dict& mapping) {
        // Held: converting a value may run the caller's code (its text form, a datetime subtype
        // formatting itself, an integer subtype's __index__), which can change or empty the
        // mapping and drop an entry not yet read, or a name already placed in the statement.
        auto entries = lt::held_items(mapping);
        columns.reserve(entries.size());
        values.reserve(entries.size());
        for (auto& [key, value] : entries) {
            columns.push_back(held_name(std::move(key)));
            values.push_back(convert(value));
        }
    }

    // Keyword equality tests joined with AND, plus the trusted `condition_str` fragment.
    void add_conditions(const lt::Keywords& keywords) {
        auto entries = lt::held_items(keywords.items);
        conditions.reserve(entries.size());
        values.reserve(values.size() + entries.size());
        for (auto& [key, value] : entries) {
            if (PyUnicode_Check(key.ptr()) && PyUnicode_Compare(key.ptr(), g->s_condition_str) == 0) {
                py::object fragment = steal(PyObject_Str(value.ptr()));
                Py_ssize_t n = 0;
                const char* p = PyUnicode_AsUTF8AndSize(fragment.ptr(), &n);
                if (!p) lt::throw_pending();
                held.push_back(std::move(fragment));
                conditions.push_back({std::string_view(p, static_cast<size_t>(n)), true});
                values.emplace_back();
            } else {
                conditions.push_back({held_name(std::move(key)), false});
                values.push_back(convert(value));
            }
        }
    }

    // The values in the order the statement binds them.
    py::tuple bound(const lt_db::Statement& statement) const {
        py::tuple t(statement.bound.size());
        for (size_t i = 0; i < statement.bound.size(); ++i)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i),
                             values[statement.bound[i]].inc_ref().ptr());
        return t;
    }
};

// ---------------------------------------------------------------------------------------------
// Configuration and statements.

py::object db_path() {
    try {
        py::object db = lt::import_from("lumora_trader_config", "DB");
        py::object entry = steal(PyObject_GetItem(db.ptr(), py::str("sqlite3").ptr()));
        // Only a text names a directory; none, numbers, path objects and text subtypes do not.
        if (!PyUnicode_CheckExact(entry.ptr()))
            lt::raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(entry.ptr())->tp_name);
        return entry;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::raise_from(e, PyExc_ValueError, kConfigMessage);
        throw py::error_already_set();
    }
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

void db_init(py::object self) {
    // The look-up is the module's global, read now, so a caller that rebinds it is followed.
    // Joined as host texts, so a directory name that is not valid UTF-8 (surrogate-escaped by the
    // host) reaches the library exactly as configured.
    py::object folder = steal(PyObject_Str(module_global("_db_path")().ptr()));
    py::object path = steal(PyUnicode_Concat(folder.ptr(), py::str(kDbFile).ptr()));
    py::object conn = module_global("sqlite3").attr("connect")(path);
    self.attr("conn") = conn;
    self.attr("cursor") = call_method0(conn, g->s_cursor);
    for (const char* create :
         {"create_balance_table", "create_position_table", "create_order_table", "create_deal_table"})
        self.attr(create)();
}

// Runs one statement and commits it, holding the module lock.
void db_execute(py::object self, py::str sql, py::object parameters) {
    with_statement_lock(self, [&] {
        py::object cursor = getattr_(self, g->s_cursor);
        if (parameters.is_none())
            call_method1(cursor, g->s_execute, sql);
        else
            call_method2(cursor, g->s_execute, sql, parameters);
        call_method0(self, g->s_commit);
    });
}

void db_commit(py::object self) { call_method0(getattr_(self, g->s_conn), g->s_commit); }

void db_close(py::object self) {
    lt::with_lock(module_global("lock"), [&] {
        call_method0(getattr_(self, g->s_cursor), g->s_close);
        call_method0(getattr_(self, g->s_conn), g->s_close);
    });
}

template <lt_db::Table T>
void db_create_table(py::object self) {
    call_execute(self, lt_db::create_statement(T), py::none());
}

// ---------------------------------------------------------------------------------------------
// Record operations.

py::object db_parse_sql_value(py::object, py::object value) { return convert(value); }

py::object db_parse_sql_where_condition(py::object, lt::Keywords conditions) {
    Inputs in;
    in.add_conditions(conditions);
    const lt_db::Statement where = lt_db::where_clause(in.conditions);
    py::list values(where.bound.size());
    for (size_t i = 0; i < where.bound.size(); ++i) values[i] = in.values[where.bound[i]];
    return py::make_tuple(to_str(where.text), values);
}

py::object db_select_records(py::object self, py::str table_name, std::optional<py::list> columns,
                             lt::Keywords conditions) {
    Inputs in;
    if (columns) {
        // The entries as given, in a tuple of our own: walking the caller's list in place would
        // read its item array, which any of the caller's code run meanwhile (the repr of a
        // refused name) can change or reallocate.
        py::tuple names = lt::steal_as<py::tuple>(PyList_AsTuple(columns->ptr()));
        // Joining first gives the host's own error for an entry that is not text.
        steal(PyUnicode_Join(g->s_comma, names.ptr()));
        for (py::handle c : names)
            in.columns.push_back(in.held_name(py::reinterpret_borrow<py::object>(c)));
    }
    const std::string_view table = checked_name(table_name.ptr(), "table");
    in.add_conditions(conditions);
    const lt_db::Statement statement = lt_db::select_statement(
        table, columns ? std::optional(std::span(in.columns)) : std::nullopt, in.conditions);
    py::tuple params = in.bound(statement);
    py::str text = to_str(statement.text);

    py::object frame_type = module_global("pd").attr("DataFrame");
    return with_statement_lock(self, [&] {
        py::object cursor = getattr_(self, g->s_cursor);
        call_method2(cursor, g->s_execute, text, params);
        call_method0(self, g->s_commit);
        py::object rows = call_method0(cursor, g->s_fetchall);
        py::object description = getattr_(cursor, g->s_description);
        py::list names;
        for (py::handle entry : description) names.append(entry[py::int_(0)]);
        return frame_type(rows, py::arg("columns") = names);
    });
}

void db_insert_records(py::object self, py::str table_name, lt::Keywords values) {
    lt::check_assert(PyDict_GET_SIZE(values.items.ptr()) > 0,
                     "Must provide columns and values when inserting!");
    const std::string_view table = checked_name(table_name.ptr(), "table");
    Inputs in;
    in.add_columns(values.items);
    const lt_db::Statement statement = lt_db::insert_statement(table, in.columns);
    call_execute(self, statement.text, in.bound(statement));
}

void db_update_records(py::object self, py::str table_name, py::dict columns,
                       lt::Keywords conditions) {
    lt::check_assert(PyDict_GET_SIZE(columns.ptr()) > 0, "At least one column needs to be updated!");
    const std::string_view table = checked_name(table_name.ptr(), "table");
    Inputs in;
    in.add_columns(columns);
    in.add_conditions(conditions);
    const lt_db::Statement statement = lt_db::update_statement(table, in.columns, in.conditions);
    call_execute(self, statement.text, in.bound(statement));
}

void db_delete_records(py::object self, py::str table_name, lt::Keywords conditions) {
    const std::string_view table = checked_name(table_name.ptr(), "table");
    Inputs in;
    in.add_conditions(conditions);
    const lt_db::Statement statement = lt_db::delete_statement(table, in.conditions);
    call_execute(self, statement.text, in.bound(statement));
}

void db_delete_table(py::object self, py::str table_name) {
    call_execute(self, lt_db::drop_statement(checked_name(table_name.ptr(), "table")), py::none());
}

}  // namespace

LT_MODULE(db, "lumora_trader.plugins.sqlite3.db", m) {
    m.doc() = kModuleDoc;
    lt::ensure_datetime_api();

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

    lt::def(m, "_db_path", {}, &db_path,
            "_db_path()\n--\n\n"
            "Directory of the database file, read from lumora_trader_config.DB[\"sqlite3\"] at every "
            "call; ValueError when it cannot be read or is not text.");

    lt::ClassBuilder cls(m, "DB");
    cls.doc("Connection to the record store's database file; see the module documentation.\n\n"
            "`condition_str` is trusted SQL text: never build it from outside input.");
    cls.def("__init__", {}, &db_init);
    cls.def("execute", {"sql", {"parameters", py::none()}}, &db_execute,
            "Runs one statement with optional bound parameters and commits it.");
    cls.def("commit", {}, &db_commit);
    cls.def("close", {}, &db_close);
    cls.def("create_balance_table", {}, &db_create_table<lt_db::Table::Balance>);
    cls.def("create_position_table", {}, &db_create_table<lt_db::Table::Position>);
    cls.def("create_order_table", {}, &db_create_table<lt_db::Table::Order>);
    cls.def("create_deal_table", {}, &db_create_table<lt_db::Table::Deal>);
    cls.def("_parse_sql_value", {"value"}, &db_parse_sql_value);
    cls.def("_parse_sql_where_condition", {}, &db_parse_sql_where_condition);
    cls.def("select_records", {"table_name", {"columns", py::none()}}, &db_select_records,
            "select_records(table_name, columns=None, **conditions) -> DataFrame\n\n"
            "Equality conditions are bound as parameters; `condition_str` is trusted SQL text and "
            "must never be built from outside input.");
    cls.def("insert_records", {"table_name"}, &db_insert_records,
            "insert_records(table_name, **values) -> None");
    cls.def("update_records", {"table_name", "columns"}, &db_update_records,
            "update_records(table_name, columns, **conditions) -> None\n\n"
            "`condition_str` is trusted SQL text and must never be built from outside input.");
    cls.def("delete_records", {"table_name"}, &db_delete_records,
            "delete_records(table_name, **conditions) -> None\n\n"
            "`condition_str` is trusted SQL text and must never be built from outside input.");
    cls.def("delete_table", {"table_name"}, &db_delete_table, "delete_table(table_name) -> None");
    cls.build();
}
