/*
 * Helpers that turn cells of a result table into Python values and register two module functions
 * built on them. column_cells and cell_texts pull a column out of a pandas table and take UTF-8
 * views of its exact str cells. The reducers pick the greatest text or latest datetime of a
 * decoded list, using native fast paths and falling back to Python builtins. read_result_table
 * opens the file natively with the GIL released when native_path accepts the path, and otherwise
 * falls back to pandas read_csv. signal_from_action decodes an action cell and builds a
 * deduplicated signal text from action_records.
 */
#include "charts_cells.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "charts.hpp"
#include "charts_literal.hpp"
#include "lt/args.hpp"
#include "lt/bind.hpp"
#include "lt/datetime.hpp"
#include "lt/host.hpp"
#include "lt/kernel/split.hpp"
#include "statistics_host.hpp"
#include "statistics_reader.hpp"

namespace lt_performance {

namespace {

// The builtins module is imported and the attribute looked up anew on each call.
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
}  // namespace

// Each cell from tolist() is held by its own reference, so the result stays valid after the list
// is dropped.
std::vector<py::object> column_cells(py::handle table, const char* column) {
    py::list cells = table[py::str(column)].attr("tolist")();
    std::vector<py::object> out;
    out.reserve(cells.size());
    for (py::handle c : cells) out.push_back(py::reinterpret_borrow<py::object>(c));
    return out;
}

// An entry stays empty when its cell is not an exact str or utf8_view yields nothing. The views
// point into the cells, so the cells vector must outlive the result.
std::vector<std::optional<std::string_view>> cell_texts(const std::vector<py::object>& cells) {
    std::vector<std::optional<std::string_view>> texts(cells.size());
    for (size_t i = 0; i < cells.size(); ++i)
        if (PyUnicode_CheckExact(cells[i].ptr())) texts[i] = lt::utf8_view(cells[i]);
    return texts;
}

// Only an exact str that parse_datetime_fast accepts takes the native path. Everything else,
// non-text cells included, goes to the module's try_parsing_datetime.
py::object parse_row_datetime(py::handle text) {
    if (PyUnicode_CheckExact(text.ptr())) {
        if (auto s = lt::utf8_view(text)) {
            if (auto f = lt::parse_datetime_fast(*s)) return lt::make_datetime(*f);
        }
    }
    return lt::module_attr(kModule, "try_parsing_datetime")(text);
}

// The native path needs a non-empty exact list of exact str whose UTF-8 views all succeed.
// Otherwise builtin max does the work and raises on an empty sequence. For ["b", "ab", "b"], the
// first "b" is returned.
py::object greatest_text(py::handle decoded) {
    if (PyList_CheckExact(decoded.ptr()) && PyList_GET_SIZE(decoded.ptr()) > 0) {
        // The entries as they stand now, held: a text's UTF-8 form may be made on the way, and on
        // 3.11 any allocation can run finalisers that might change the list.
        const py::tuple entries = lt::steal_as<py::tuple>(PySequence_Tuple(decoded.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(entries.ptr());
        bool all_text = true;
        for (Py_ssize_t i = 0; i < n && all_text; ++i)
            all_text = PyUnicode_CheckExact(PyTuple_GET_ITEM(entries.ptr(), i));
        if (all_text) {
            // Code-point order is the byte order of UTF-8; the first of equal texts is kept.
            PyObject* best = PyTuple_GET_ITEM(entries.ptr(), 0);
            std::optional<std::string_view> best_s = lt::utf8_view(best);
            bool ok = best_s.has_value();
            // Once a view fails, ok stays false and the loop stops, so the result comes from max
            // instead.
            for (Py_ssize_t i = 1; i < n && ok; ++i) {
                PyObject* item = PyTuple_GET_ITEM(entries.ptr(), i);
                std::optional<std::string_view> s = lt::utf8_view(item);
                ok = s.has_value();
                if (ok && *s > *best_s) best = item, best_s = s;
            }
            if (ok) return py::reinterpret_borrow<py::object>(best);
        }
    }
    return builtin("max")(decoded);
}

// Every entry is parsed, and a later value replaces the best only when strictly greater, so the
// first of equal datetimes wins. An empty input raises with the same message max gives.
py::object latest_datetime(py::handle decoded) {
    py::object best;
    for (py::handle entry : py::iter(decoded)) {
        py::object t = parse_row_datetime(entry);
        if (!best) {
            best = t;
            continue;
        }
        if (lt::compare(t, best, Py_GT)) best = t;
    }
    if (!best) throw py::value_error("max() arg is an empty sequence");
    return best;
}

py::object sum_entries(py::handle decoded) {
    return lt::steal(PyObject_CallOneArg(builtin("sum").ptr(), decoded.ptr()));
}

// Only an exact list with an in-range index is read directly. Negative indexes and other
// containers go through get_item with an int key, so -1 still means the last item.
py::object item_at(py::handle decoded, Py_ssize_t i) {
    if (PyList_CheckExact(decoded.ptr()) && i >= 0 && i < PyList_GET_SIZE(decoded.ptr()))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(decoded.ptr(), i));
    return get_item(decoded, py::int_(i));
}

// Reads decoded[gw][sec], with each step following item_at's rules.
py::object entry_at(py::handle decoded, Py_ssize_t gw, Py_ssize_t sec) {
    return item_at(item_at(decoded, gw), sec);
}

py::object get_item(py::handle mapping, py::handle key) {
    return lt::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// Pieces between '|' are decoded one by one and empty pieces are skipped, so "a||b|" yields two
// records. Text without a UTF-8 view is split in Python instead.
std::vector<py::object> action_records(py::handle action_text) {
    std::vector<py::object> records;
    std::optional<std::string_view> s;
    if (PyUnicode_CheckExact(action_text.ptr()) && (s = lt::utf8_view(action_text))) {
        lt::for_each_piece(*s, '|', [&](std::string_view part) {
            if (!part.empty()) records.push_back(decode_literal_text(part));
        });
        return records;
    }
    py::str empty("");
    for (py::handle part : action_text.attr("split")("|"))
        if (!lt::equals(part, empty)) records.push_back(decode_literal(part));
    return records;
}

namespace {

bool text_equals(py::handle value, const char* literal) {
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_CompareWithASCIIString(value.ptr(), literal) == 0;
    return lt::equals(value, py::str(literal));
}

}  // namespace

// Returns the fs-encoded path only when the native reader may take it. Empty paths, paths with
// NUL, a leading '~' or "://" are refused, as are archive or compressed suffixes matched without
// regard to ASCII case, so "Data.CSV.GZ" gives nullopt.
std::optional<std::string> native_path(py::handle result_path) {
    py::bytes encoded = py::module_::import("os").attr("fsencode")(result_path);
    std::string path = encoded;
    std::string lower = path;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (path.empty() || path.find('\0') != std::string::npos || path[0] == '~' ||
        path.find("://") != std::string::npos)
        return std::nullopt;
    for (const char* ext : {".gz", ".bz2", ".zip", ".xz", ".zst", ".tar"}) {
        const std::string_view e(ext);
        if (lower.size() >= e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0) return std::nullopt;
    }
    return path;
}

py::object read_result_table(py::handle result_path, const std::vector<std::string>& columns) {
    // The file is read with the interpreter let go; the table's texts are made afterwards, in
    // runs that let other host threads take their turns.
    std::unique_ptr<ResultFile> file;
    if (std::optional<std::string> path = native_path(result_path)) {
        // The GIL is released only for the open, which builds no Python objects.
        py::gil_scoped_release unlocked;
        file = ResultFile::open(*path, columns);
    }
    py::object pd = lt::module_attr(kModule, "pd");
    // A null file, whether the path was refused or the open failed, sends the original path to
    // pandas.
    if (!file) return pd.attr("DataFrame")(pd.attr("read_csv")(result_path));
    py::dict table;
    // Every missing cell gets this one NaN float.
    const py::float_ missing(std::numeric_limits<double>::quiet_NaN());
    HostTurns turns;
    for (size_t c = 0; c < columns.size(); ++c) {
        // Columns the file lacks are left out of the table.
        if (!file->has(c)) continue;
        // Appended, so the list is whole whenever another thread has its turn.
        py::list cells;
        for (size_t r = 0; r < file->rows(); ++r) {
            turns.step();
            ResultFile::Cell cell = file->cell(c, r);
            cells.append(cell.missing ? py::object(missing) : py::object(lt::str_from_utf8(cell.text)));
        }
        table[py::str(columns[c])] = cells;
    }
    // With dtype object, pandas keeps the cell texts as given.
    return pd.attr("DataFrame")(table, py::arg("dtype") = "object");
}

py::str signal_from_action(py::handle actions) {
    // Leaked on purpose: host objects must not be released after the interpreter has gone.
    static const py::str& kOffset = *new py::str("offset");
    static const py::str& kSide = *new py::str("side");
    static const py::str& kSec = *new py::str("sec");
    py::object decoded = decode_literal(actions);
    // Subclasses of list and tuple are accepted here.
    if (!PyList_Check(decoded.ptr()) && !PyTuple_Check(decoded.ptr())) {
        throw py::type_error(std::string("an action cell must hold a list of action texts, not ") +
                             Py_TYPE(decoded.ptr())->tp_name);
    }
    std::string signal;
    size_t gw_number = 0;
    for (py::handle action_text : decoded) {
        // Counting starts at 1 and advances for every action text, even one that yields no
        // records.
        ++gw_number;
        if (!PyUnicode_Check(action_text.ptr())) {
            throw py::type_error(std::string("an action text must be a str, not ") +
                                 Py_TYPE(action_text.ptr())->tp_name);
        }
        for (const py::object& record : action_records(action_text)) {
            py::object offset = get_item(record, kOffset);
            py::object side = get_item(record, kSide);
            std::string position_side;
            // With offset "OPEN", the side is used as is. Otherwise it is flipped: "SHORT" gives
            // "LONG" and anything else gives "SHORT". So offset "CLOSE" with side "LONG" on sec
            // "X" in the second text gives "gw2_X_CLOSE_SHORT|".
            if (text_equals(offset, "OPEN"))
                position_side = text_of(side);
            else
                position_side = text_equals(side, "SHORT") ? "LONG" : "SHORT";
            std::string piece = "gw" + std::to_string(gw_number) + "_" + text_of(get_item(record, kSec)) +
                                "_" + text_of(offset) + "_" + position_side + "|";
            // The search includes the trailing '|', so repeated records add their piece only once.
            if (signal.find(piece) == std::string::npos) signal += piece;
        }
    }
    // Drops the final '|'. A cell with no records gives an empty str.
    if (!signal.empty()) signal.pop_back();
    return lt::str_from_utf8(signal);
}

// Registers signal_from_action on m as get_signal_from_action, with one str argument.
void def_get_signal_from_action(py::module_& m) {
    lt::def(
        m, "get_signal_from_action", {"actions"}, [](py::str actions) { return signal_from_action(actions); },
        lt::Signature::CountStyle::Bounds,
        "get_signal_from_action(actions)\n--\n\n"
        "Signal text of one action cell: a \"gw<n>_<security>_<offset>_<position side>\" piece per\n"
        "distinct action of the row, joined by \"|\".");
}

// Registers string_to_numbers on m, taking any object and passing it to string_to_numbers_value.
void def_string_to_numbers(py::module_& m) {
    lt::def(
        m, "string_to_numbers", {"x"}, [](py::object x) { return string_to_numbers_value(x); },
        lt::Signature::CountStyle::Bounds,
        "string_to_numbers(x)\n--\n\n"
        "The literal written in the text form of x, with every bare nan outside quoted texts read as\n"
        "None.");
}

}  // namespace lt_performance
