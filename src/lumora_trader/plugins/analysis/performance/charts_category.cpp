// The category chart: prices, trend marks, volumes and portfolio value of a run, with one marker
// series per distinct signal text of the rows that a chosen column marks.
#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "charts.hpp"
#include "charts_cells.hpp"
#include "charts_literal.hpp"
#include "statistics_decode.hpp"
#include "statistics_host.hpp"
#include "statistics_literal.hpp"
#include "statistics_pool.hpp"
#include "statistics_sum.hpp"
#include "lt/args.hpp"
#include "lt/datetime.hpp"
#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "lt/kernel/split.hpp"

namespace lt_performance {

namespace {

// plotly accepts the marker symbols 0..54 and some ranges above; a run with more distinct signal
// texts than that would fail to draw, so the symbols cycle through the first 55.
constexpr long kMarkerSymbols = 55;

// One column of the window table, each cell decoded once, on first use. Decoding row by row in
// the order the traces read them keeps the first error the same as decoding every read anew.
class DecodedColumn {
public:
    // Keeps only the table and column name; nothing is read until at, size or numbers is called,
    // so a missing column fails there. The table is a borrowed handle and must outlive this
    // object.
    DecodedColumn(py::handle table, const char* name) : table_(table), name_(name) {}

    // Decodes the cell once and caches it; a null cached object marks a cell not yet decoded.
    // `row` is not checked and must be below size().
    const py::object& at(size_t row) {
        load();
        if (!decoded_[row]) decoded_[row] = decode_literal(cells_[row]);
        return decoded_[row];
    }
    // The (gw, sec) entry of the cached cell, so repeated picks from one cell decode it only once.
    py::object entry(size_t row, Py_ssize_t gw, Py_ssize_t sec) { return entry_at(at(row), gw, sec); }
    // Reading the size loads the column, which raises the host's error when the column is absent.
    size_t size() {
        load();
        return cells_.size();
    }

    // The (gw, sec) entries of the rows (all, or those with `pick` set) as float64, None as NaN,
    // when every cell is a plain matrix of numbers holding that entry: the page then shows the
    // same values (NaN is written as null, like None) from an array the charting library copies
    // and writes at once. Otherwise nothing, and the caller takes the entries one by one.
    std::optional<py::array_t<double>> numbers(Py_ssize_t gw, Py_ssize_t sec,
                                               const std::vector<bool>* pick = nullptr) {
        // One row lacking the entry drops the whole column to nullopt, so the caller's per-entry
        // path raises the host's own error for that row. For example, gw = 1 on a row with one
        // gateway returns nullopt here.
        load_numbers();
        if (!numeric_ || gw < 0 || sec < 0) return std::nullopt;
        std::vector<double> out;
        out.reserve(cells_.size());
        for (size_t r = 0; r < cells_.size(); ++r) {
            if (pick && !(*pick)[r]) continue;
            const Row& row = rows_[r];
            // row.gateways counts the gateways parsed for this row; a request past them cannot be
            // served from the flat vectors.
            if (static_cast<size_t>(gw) >= row.gateways) return std::nullopt;
            const size_t g = row.first_gateway + static_cast<size_t>(gw);
            if (static_cast<uint32_t>(sec) >= counts_[g]) return std::nullopt;
            // starts_[g] is where gateway slot g begins in values_, so the entry sits sec places
            // after it.
            out.push_back(values_[starts_[g] + static_cast<size_t>(sec)]);
        }
        return py::array_t<double>(static_cast<py::ssize_t>(out.size()), out.data());
    }

private:
    // rows_[r] names a run of `gateways` consecutive slots in counts_ and starts_, beginning at
    // first_gateway.
    struct Row {
        size_t first_gateway = 0;  // into counts_ and starts_
        size_t gateways = 0;
    };

    // Runs once per column. The first cell that is not a number matrix sets numeric_ to false and
    // stops, leaving the vectors partly filled; numbers() then ignores them.
    void load_numbers() {
        if (numbers_loaded_) return;
        load();
        numbers_loaded_ = true;
        const std::vector<std::optional<std::string_view>> texts = cell_texts(cells_);
        // The string views point into text objects held by cells_, so parsing can run without the
        // interpreter; no host object may be touched until this guard ends.
        py::gil_scoped_release unlocked;  // the texts are held by cells_
        numeric_ = true;
        std::vector<double> values;
        std::vector<uint32_t> counts;
        rows_.reserve(texts.size());
        for (const std::optional<std::string_view>& text : texts) {
            if (!text || !literal::read_number_matrix(*text, values, counts)) {
                numeric_ = false;
                return;
            }
            // The row's slot range is recorded before its counts are appended, so first_gateway is
            // the index of this row's first slot.
            rows_.push_back({counts_.size(), counts.size()});
            // Each slot starts where the previous one ended. For counts {3, 2} with 10 values
            // already stored, the starts are 10 and 13 and values_ grows to 15.
            size_t at = values_.size();
            for (uint32_t c : counts) {
                starts_.push_back(at);
                counts_.push_back(c);
                at += c;
            }
            values_.insert(values_.end(), values.begin(), values.end());
        }
    }

    // numeric_ is meaningful only once numbers_loaded_ is set, and only when it is true are rows_,
    // starts_, counts_ and values_ complete for every row.
    bool numbers_loaded_ = false;
    bool numeric_ = false;
    std::vector<Row> rows_;
    std::vector<size_t> starts_;
    std::vector<uint32_t> counts_;
    std::vector<double> values_;

    // decoded_ is sized to the column with null objects, which at() reads as "not yet decoded".
    void load() {
        if (loaded_) return;
        cells_ = column_cells(table_, name_);
        decoded_.assign(cells_.size(), py::object());
        loaded_ = true;
    }
    py::handle table_;
    const char* name_;
    bool loaded_ = false;
    std::vector<py::object> cells_;
    std::vector<py::object> decoded_;
};

// A gateway key and its security codes, in the order the instruments mapping yields them; the
// positions g and s are the indexes used to pick cell entries.
struct Gateway {
    py::object name;
    std::vector<py::object> codes;
};

// Each value of security.items() is iterated into a list of codes, so any iterable of codes works.
std::vector<Gateway> gateways_of(py::handle security) {
    std::vector<Gateway> out;
    for (py::handle item : security.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        Gateway g{kv[0], {}};
        for (py::handle code : py::iter(kv[1])) g.codes.push_back(py::reinterpret_borrow<py::object>(code));
        out.push_back(std::move(g));
    }
    return out;
}

// A trace table with an empty placeholder for every gateway and security.
py::dict placeholders(const std::vector<Gateway>& gws) {
    // Every gateway and code gets an empty dict first, so a table of trace kinds that are never
    // drawn still has every key.
    py::dict table;
    for (const Gateway& g : gws) {
        py::dict inner;
        for (const py::object& code : g.codes) inner[code] = py::dict();
        table[g.name] = inner;
    }
    return table;
}

// For prefix "OHLC_", gateway "gw1" and code "X" the name is "OHLC_gw1_X".
py::str trace_name(const char* prefix, const Gateway& g, py::handle code) {
    return lt::str_from_utf8(prefix + text_of(g.name) + "_" + text_of(code));
}

py::dict colour(const char* c) {
    py::dict d;
    d["color"] = c;
    return d;
}

// Membership is tested with the host's `in` on the table's columns.
bool has_column(py::handle table, const char* name) { return lt::contains(table.attr("columns"), py::str(name)); }

// Copies the mask into a NumPy bool array so pandas uses it as a row mask rather than as labels.
py::array_t<bool> bool_array(const std::vector<bool>& mask) {
    py::array_t<bool> a(static_cast<py::ssize_t>(mask.size()));
    auto w = a.mutable_unchecked<1>();
    for (size_t i = 0; i < mask.size(); ++i) w(static_cast<py::ssize_t>(i)) = mask[i];
    return a;
}

// A column of naive row times as datetime64; any other column as it is. Whole seconds are
// written as the host writes them ("2024-01-02T09:30:00"), so the page text stays the same.
py::object page_times(py::object column) {
    // Only a column of exactly "datetime64[ns]" is converted; time-zone aware or other units pass
    // through unchanged.
    if (!py::str(column.attr("dtype")).equal(py::str("datetime64[ns]"))) return column;
    py::object times = column.attr("to_numpy")();
    // The times are read as int64 nanoseconds; a failed view leaves the host's error pending,
    // which is raised here.
    auto ns = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(times.attr("view")("int64"));
    if (!ns) lt::throw_pending();
    bool whole = true;
    const int64_t* t = ns.data();
    // For 09:30:00.5 the remainder is 500000000, so the column is written in microseconds; a
    // column of whole seconds is written in seconds.
    for (py::ssize_t i = 0; i < ns.size() && whole; ++i) whole = t[i] % 1000000000 == 0;
    return times.attr("astype")(whole ? "datetime64[s]" : "datetime64[us]");
}

// An exact str is tested by length; any other value uses the host's != against "", so subclasses
// and other types follow their own comparison.
bool non_empty_entry(py::handle entry) {
    if (PyUnicode_CheckExact(entry.ptr())) return PyUnicode_GetLength(entry.ptr()) != 0;
    return lt::differs(entry, py::str(""));
}

// A row value as the native decoding found it: the host's sum() of a list of plain numbers, a
// whole number while every entry is one.
struct RowValue {
    // Host means the native reading gave no value and the host's sum is used; Whole holds an int64
    // total, Real a float total.
    enum class Kind : std::uint8_t { Host, Whole, Real } kind = Kind::Host;
    std::int64_t whole = 0;
    double real = 0.0;
};

// Row times and values of rows [begin, end) from their cell texts; rows left Host (a time of
// none, a value of Kind::Host) are the host's to read. Touches no host object.
void decode_time_value_rows(const std::vector<std::optional<std::string_view>>& time_texts,
                            const std::vector<std::optional<std::string_view>>& value_texts, size_t begin,
                            size_t end, std::vector<std::optional<lt::DateTimeFields>>& times,
                            std::vector<RowValue>& values) {
    // One node tree is reused for every row in the range.
    literal::NodeTree tree;
    // The float summing rule is chosen by the interpreter version this code is built against.
    const BuiltinSum sum{PY_VERSION_HEX >= 0x030C0000};
    for (size_t r = begin; r < end; ++r) {
        std::string_view best;
        if (time_texts[r] && greatest_text(tree, *time_texts[r], best)) times[r] = lt::parse_datetime_fast(best);
        // A value cell that is absent, does not parse or is not a list stays Kind::Host.
        if (!value_texts[r] || !tree.parse(*value_texts[r]) || tree.root().kind != literal::Kind::List) continue;
        const literal::Node& list = tree.root();
        bool whole = true, numbers = true;
        // The loop stops at the first entry that is not an int, bool or float; one float entry
        // makes the row non-whole.
        for (uint32_t k = 0; numbers && k < list.count; ++k) {
            const literal::Kind kind = tree.entry(list, k).kind;
            whole = whole && kind != literal::Kind::Float;
            numbers = kind == literal::Kind::Int || kind == literal::Kind::Bool || kind == literal::Kind::Float;
        }
        if (!numbers) continue;
        RowValue& v = values[r];
        if (whole) {
            int64_t total = 0;
            bool overflow = false;
            for (uint32_t k = 0; k < list.count && !overflow; ++k)
                overflow = __builtin_add_overflow(total, tree.entry(list, k).i, &total);
            if (!overflow) v = RowValue{RowValue::Kind::Whole, total, 0.0};
        } else if (std::optional<double> real = sum(tree, list)) {
            v = RowValue{RowValue::Kind::Real, 0, *real};
        }
    }
}

// Whether each row's category cell is a list with an entry other than the empty text: natively
// where the cell is a list of the common forms (1 or 0), otherwise 2 (the host's to decide).
void decode_marks(const std::vector<std::optional<std::string_view>>& texts, size_t begin, size_t end,
                  std::vector<std::uint8_t>& marks) {
    literal::NodeTree tree;
    for (size_t r = begin; r < end; ++r) {
        // 2 means undecided; a parsed list starts at 0 and turns 1 at its first entry that is not
        // an empty text, so [] gives 0, ['', 'buy'] gives 1 and [0] gives 1.
        marks[r] = 2;
        if (!texts[r] || !tree.parse(*texts[r]) || tree.root().kind != literal::Kind::List) continue;
        const literal::Node& list = tree.root();
        marks[r] = 0;
        for (uint32_t k = 0; k < list.count && !marks[r]; ++k) {
            const literal::Node& e = tree.entry(list, k);
            marks[r] = e.kind != literal::Kind::Str || !e.s.empty();
        }
    }
}

py::object plot_pnl_with_category(py::dict instruments, py::str result_path, py::object category,
                                  py::object start, py::object end) {
    py::object pd = lt::module_attr(kModule, "pd");
    py::object go = lt::module_attr(kModule, "go");

    // Inputs, time window and category rows.
    std::vector<std::string> wanted = {"datetime", "strategy_portfolio_value", "open", "high", "low",
                                       "close", "volume", "trend", "action"};
    // The chosen column is read with the defaults; when category is None the later default
    // "action" is already among them.
    if (!category.is_none()) wanted.push_back(lt::utf8(category));
    py::object raw = read_result_table(result_path, wanted);
    // Row times and values decoded with the interpreter let go; the rows left to the host are read
    // by it in row order (every time first), so its notices and errors come as its own reading
    // gives them.
    const std::vector<py::object> time_cells = column_cells(raw, "datetime");
    const std::vector<py::object> value_cells = column_cells(raw, "strategy_portfolio_value");
    const size_t all_rows = time_cells.size();
    std::vector<std::optional<lt::DateTimeFields>> native_times(all_rows);
    std::vector<RowValue> native_values(all_rows);
    {
        const auto time_texts = cell_texts(time_cells), value_texts = cell_texts(value_cells);
        // The native pass reads only cell texts, so it runs without the interpreter; the rows it
        // leaves are read below.
        decode_rows_unlocked(all_rows, [&](size_t begin, size_t end) {
            decode_time_value_rows(time_texts, value_texts, begin, end, native_times, native_values);
        });
    }
    HostTurns turns;
    py::list times, values;
    for (size_t r = 0; r < all_rows; ++r) {
        turns.step();
        // Rows the native pass left are decoded by the host and their greatest text parsed as a
        // row time.
        times.append(native_times[r] ? lt::make_datetime(*native_times[r])
                                     : parse_row_datetime(greatest_text(decode_literal(time_cells[r]))));
    }
    // Values are read only after every time, so a failing time is reported before any failing
    // value.
    for (size_t r = 0; r < all_rows; ++r) {
        turns.step();
        const RowValue& v = native_values[r];
        values.append(v.kind == RowValue::Kind::Whole  ? py::object(py::int_(v.whole))
                      : v.kind == RowValue::Kind::Real ? py::object(py::float_(v.real))
                                                       : sum_entries(decode_literal(value_cells[r])));
    }
    py::dict replaced;
    replaced["datetime"] = times;
    replaced["strategy_portfolio_value"] = values;
    // assign puts the decoded lists in place of the two text columns and leaves the read table
    // unchanged.
    py::object result_1m = raw.attr("assign")(**replaced);

    if (category.is_none()) category = py::str("action");
    // The membership check runs only when assertions are enabled, raising an AssertionError with
    // the column and path.
    if (lt::assertions_enabled()) {
        if (!lt::contains(result_1m.attr("columns"), category))
            lt::raise_assertion(text_of(category) + " is not in " + text_of(result_path) + "!");
    }

    py::object row_times = result_1m[py::str("datetime")];
    // Missing bounds default to the first and last row times, so the whole run is drawn.
    if (start.is_none()) start = row_times.attr("iloc")[py::int_(0)].attr("to_pydatetime")();
    if (end.is_none()) end = row_times.attr("iloc")[py::int_(-1)].attr("to_pydatetime")();
    // Both bounds are inclusive, and each comparison goes through the host with start or row time
    // on the left.
    py::object in_window = lt::rich_compare(start, row_times, Py_LE) & lt::rich_compare(row_times, end, Py_LE);
    // A copy, so the window is its own table and not a view of result_1m.
    py::object df = result_1m[in_window].attr("copy")();

    std::vector<bool> marked;
    std::vector<size_t> category_rows;  // positions in df
    {
        std::vector<py::object> cells = column_cells(df, text_of(category).c_str());
        std::vector<std::uint8_t> marks(cells.size());
        {
            const auto texts = cell_texts(cells);
            decode_rows_unlocked(cells.size(), [&](size_t begin, size_t end) { decode_marks(texts, begin, end, marks); });
        }
        marked.assign(cells.size(), false);
        for (size_t i = 0; i < cells.size(); ++i) {
            // Cells the native pass could not decide are decoded by the host; the first non-empty
            // entry marks the row.
            if (marks[i] == 2) {
                turns.step();
                for (py::handle entry : py::iter(decode_literal(cells[i]))) {
                    if (non_empty_entry(entry)) {
                        marked[i] = true;
                        break;
                    }
                }
            } else {
                marked[i] = marks[i] == 1;
            }
            // category_rows maps each position in df_category back to its row in df.
            if (marked[i]) category_rows.push_back(i);
        }
    }
    py::object df_category = df.attr("loc")[bool_array(marked)];
    py::list signal_column;
    std::vector<std::string> signal_texts;
    // Signal texts come from the "action" column of the marked rows, whichever column did the
    // marking.
    for (const py::object& cell : column_cells(df_category, "action")) {
        py::str s = signal_from_action(lt::arg_str(cell, "actions"));
        signal_column.append(s);
        signal_texts.push_back(text_of(s));
    }
    df_category = df_category.attr("assign")(py::arg("signal") = signal_column);

    // Per-security traces.
    py::object security = instruments[py::str("security")];
    const std::vector<Gateway> gws = gateways_of(security);
    // The row times as the page takes them: datetime64 where the column is, which the charting
    // library copies and writes as a block instead of element by element.
    py::object x = df[py::str("datetime")];
    py::object page_x = page_times(x);
    // Each column is loaded on first use, so "trend" or the price columns are read only when a
    // trace needs them.
    DecodedColumn open(df, "open"), high(df, "high"), low(df, "low"), close(df, "close"),
        volume(df, "volume"), trend(df, "trend");
    // The (gw, sec) entries of a column over the rows (or the picked ones), typed when it can be.
    auto entries = [](DecodedColumn& col, size_t rows, Py_ssize_t gw, Py_ssize_t sec,
                      const std::vector<bool>* pick = nullptr) -> py::object {
        // Loading first keeps the missing-column error even when `rows` is zero and no entry is
        // read.
        col.size();  // a missing column fails even when the window holds no row
        if (auto typed = col.numbers(gw, sec, pick)) return *typed;
        py::list out;
        HostTurns turns;
        for (size_t i = 0; i < rows; ++i) {
            turns.step();
            if (!pick || (*pick)[i]) out.append(col.entry(i, gw, sec));
        }
        return out;
    };
    const size_t rows = py::len(df);

    py::dict candlesticks = placeholders(gws);
    // Candlesticks need all four price columns; with any one absent none are drawn.
    const bool has_ohlc = has_column(df, "open") && has_column(df, "high") && has_column(df, "low") &&
                          has_column(df, "close");
    if (has_ohlc) {
        for (size_t g = 0; g < gws.size(); ++g) {
            for (size_t s = 0; s < gws[g].codes.size(); ++s) {
                const auto gi = static_cast<Py_ssize_t>(g), si = static_cast<Py_ssize_t>(s);
                // The four entries are taken per security; each cell is decoded once and shared
                // through the column's cache.
                py::object o = entries(open, rows, gi, si), h = entries(high, rows, gi, si),
                           l = entries(low, rows, gi, si), c = entries(close, rows, gi, si);
                candlesticks[gws[g].name][gws[g].codes[s]] = go.attr("Candlestick")(
                    py::arg("x") = page_x, py::arg("open") = o, py::arg("high") = h, py::arg("low") = l,
                    py::arg("close") = c, py::arg("name") = trace_name("OHLC_", gws[g], gws[g].codes[s]));
            }
        }
    }

    py::dict close_ups = placeholders(gws), close_downs = placeholders(gws), close_line = placeholders(gws);
    const bool has_trend = has_column(df, "trend");
    if (has_trend) {
        for (size_t g = 0; g < gws.size(); ++g) {
            for (size_t s = 0; s < gws[g].codes.size(); ++s) {
                const auto gi = static_cast<Py_ssize_t>(g), si = static_cast<Py_ssize_t>(s);
                // Forces the load so an absent or unreadable trend column fails even for an empty
                // window.
                trend.size();
                std::vector<bool> up(rows, false), down(rows, false);
                for (size_t i = 0; i < rows; ++i) {
                    turns.step();
                    py::object t = trend.entry(i, gi, si);
                    // Only text entries equal to "UP" or "DOWN" mark a row; any other entry marks
                    // neither.
                    if (PyUnicode_Check(t.ptr())) {
                        up[i] = PyUnicode_CompareWithASCIIString(t.ptr(), "UP") == 0;
                        down[i] = PyUnicode_CompareWithASCIIString(t.ptr(), "DOWN") == 0;
                    }
                }
                const py::object& code = gws[g].codes[s];
                for (int pass = 0; pass < 2; ++pass) {
                    const std::vector<bool>& sel = pass == 0 ? up : down;
                    // y takes the close entries of the selected rows and x the same mask, so both
                    // have one point per selected row.
                    py::object y = entries(close, rows, gi, si, &sel);
                    (pass == 0 ? close_ups : close_downs)[gws[g].name][code] = go.attr("Scatter")(
                        py::arg("x") = page_times(x[bool_array(sel)]), py::arg("y") = y,
                        py::arg("name") = trace_name(pass == 0 ? "CLOSE_UP_" : "ClOSE_DOWN_", gws[g], code),
                        py::arg("mode") = "markers", py::arg("fillcolor") = pass == 0 ? "red" : "green");
                }
                close_line[gws[g].name][code] = go.attr("Scatter")(
                    py::arg("x") = page_x, py::arg("y") = entries(close, rows, gi, si),
                    py::arg("name") = trace_name("CLOSE_", gws[g], code), py::arg("mode") = "lines",
                    py::arg("marker_color") = "rgba(165,165,165,0.5)");
            }
        }
    }

    py::dict volumes = placeholders(gws);
    for (size_t g = 0; g < gws.size(); ++g) {
        for (size_t s = 0; s < gws[g].codes.size(); ++s) {
            const py::object& code = gws[g].codes[s];
            volumes[gws[g].name][code] = go.attr("Bar")(
                py::arg("x") = page_x,
                py::arg("y") = entries(volume, rows, static_cast<Py_ssize_t>(g), static_cast<Py_ssize_t>(s)),
                py::arg("name") = trace_name("Volume_", gws[g], code), py::arg("marker") = colour("blue"));
        }
    }
    // The portfolio value is taken from the decoded column as it stands, without a per-security
    // pick.
    py::object pnl = go.attr("Scatter")(py::arg("x") = page_x, py::arg("y") = df[py::str("strategy_portfolio_value")],
                                        py::arg("name") = "pnl", py::arg("mode") = "lines",
                                        py::arg("marker") = colour("orange"));
    py::dict closes = placeholders(gws);
    for (size_t g = 0; g < gws.size(); ++g) {
        for (size_t s = 0; s < gws[g].codes.size(); ++s) {
            const py::object& code = gws[g].codes[s];
            closes[gws[g].name][code] = go.attr("Scatter")(
                py::arg("x") = page_x,
                py::arg("y") = entries(close, rows, static_cast<Py_ssize_t>(g), static_cast<Py_ssize_t>(s)),
                py::arg("name") = trace_name("close_", gws[g], code), py::arg("mode") = "lines",
                py::arg("marker") = colour("green"));
        }
    }

    // Grid, traces, signal markers.
    py::list row_width;
    row_width.append(0.2);
    row_width.append(0.7);
    py::list specs;
    // The first row gets a secondary y axis for prices and the second, for volumes, has none.
    for (bool secondary : {true, false}) {
        py::dict cell;
        cell["secondary_y"] = secondary;
        py::list row;
        row.append(cell);
        specs.append(row);
    }
    py::object fig = lt::module_attr(kModule, "make_subplots")(
        py::arg("rows") = 2, py::arg("cols") = 1, py::arg("shared_xaxes") = true,
        py::arg("vertical_spacing") = 0.03, py::arg("subplot_titles") = py::make_tuple("Portfolio", "Volume"),
        py::arg("row_width") = row_width, py::arg("specs") = specs);
    py::object add_trace = fig.attr("add_trace");
    auto add_each = [&](const py::dict& table, bool secondary) {
        for (const Gateway& g : gws)
            for (const py::object& code : g.codes)
                add_trace(table[g.name][code], py::arg("row") = 1, py::arg("col") = 1,
                          py::arg("secondary_y") = secondary);
    };
    // Plain close lines are drawn only when there are neither candlesticks nor trend traces, since
    // the trend traces carry their own close line.
    if (has_ohlc)
        add_each(candlesticks, true);
    else if (!has_trend)
        add_each(closes, true);
    if (has_trend) {
        for (const Gateway& g : gws) {
            for (const py::object& code : g.codes) {
                for (const py::dict* table : {&close_ups, &close_downs, &close_line})
                    add_trace((*table)[g.name][code], py::arg("row") = 1, py::arg("col") = 1,
                              py::arg("secondary_y") = true);
            }
        }
    }
    // The portfolio line sits on the first row's primary axis, the prices on its secondary one.
    add_trace(pnl, py::arg("row") = 1, py::arg("col") = 1, py::arg("secondary_y") = false);
    for (const Gateway& g : gws)
        for (const py::object& code : g.codes)
            add_trace(volumes[g.name][code], py::arg("row") = 2, py::arg("col") = 1);

    // Distinct signal texts in first-seen order; each one's position gives its marker symbol and
    // colour.
    std::vector<std::string> distinct;
    {
        std::unordered_map<std::string, size_t> seen;
        for (const std::string& s : signal_texts)
            if (seen.emplace(s, distinct.size()).second) distinct.push_back(s);
    }
    py::list gateway_names = py::list(security.attr("keys")());
    py::list category_times = df_category[py::str("datetime")].attr("tolist")();
    for (size_t number = 0; number < distinct.size(); ++number) {
        const std::string& text = distinct[number];
        std::vector<size_t> text_rows;  // positions in df_category
        for (size_t r = 0; r < signal_texts.size(); ++r)
            if (signal_texts[r] == text) text_rows.push_back(r);
        // Each "|"-separated piece names one security of the signal; empty pieces are skipped.
        lt::for_each_piece(text, '|', [&](std::string_view piece) {
            if (piece.empty()) return;
            const std::vector<std::string_view> fields = lt::split_pieces(piece, '_');
            std::string gw_field(fields[0]);
            // Every "gw" is removed from the first field, so "gw2" becomes "2" and the host's
            // int() reads it, raising its own error for anything else.
            for (size_t at; (at = gw_field.find("gw")) != std::string::npos;) gw_field.erase(at, 2);
            py::object n = py::module_::import("builtins").attr("int")(lt::str_from_utf8(gw_field));
            // The gateway is picked with host list indexing, so n = 0 gives index -1, the last
            // gateway.
            py::object gateway = gateway_names[n - py::int_(1)];
            // Checked after the gateway lookup, so a bad gateway field is reported first.
            if (fields.size() < 2) throw py::index_error("list index out of range");
            // Offset and side never hold "_", so a code that does is everything between the
            // gateway field and the last two fields.
            std::string code(fields[1]);
            // For "gw1_AB_CD_10_buy" the fields are five and the code is "AB_CD"; with four fields
            // it is the second field alone.
            if (fields.size() > 4)
                for (size_t f = 2; f + 2 < fields.size(); ++f) (code += "_") += fields[f];
            py::list codes = py::list(security[gateway]);
            const Py_ssize_t gi = n.cast<Py_ssize_t>() - 1;
            // list.index raises the host's ValueError when the code is not among that gateway's
            // securities.
            const Py_ssize_t si = codes.attr("index")(lt::str_from_utf8(code)).cast<Py_ssize_t>();
            // A negative gateway index is wrapped as host indexing does, so the close entry comes
            // from the same gateway the name came from.
            const Py_ssize_t gpos = gi < 0 ? gi + static_cast<Py_ssize_t>(gws.size()) : gi;

            py::list xs, ys;
            for (size_t r : text_rows) {
                xs.append(category_times[r]);
                // category_rows[r] turns the position in df_category into the df row whose close
                // cell holds the price.
                ys.append(close.entry(category_rows[r], gpos, si));
            }
            py::dict line;
            line["width"] = 2;
            py::dict marker;
            // The symbol cycles through the first 55, so signal 55 reuses symbol 0, while the
            // colour number keeps growing.
            marker["symbol"] = static_cast<long>(number) % kMarkerSymbols;
            marker["size"] = 10;
            marker["color"] = static_cast<long>(number);
            marker["line"] = line;
            add_trace(go.attr("Scatter")(py::arg("mode") = "markers", py::arg("x") = xs, py::arg("y") = ys,
                                         py::arg("marker") = marker,
                                         py::arg("name") = concat(lt::str_from_utf8(text_of(gateway) + "_" + code + ": "),
                                                                  lt::str_from_utf8(text))),
                      py::arg("row") = 1, py::arg("col") = 1, py::arg("secondary_y") = true);
        });
    }

    const char* stamp = "%Y-%m-%d %H:%M:%S";
    // start and end must offer strftime, as the defaults taken from the row times do.
    py::str title = lt::str_from_utf8("Strategy " + text_of(start.attr("strftime")(stamp)) + "-" +
                             text_of(end.attr("strftime")(stamp)));
    fig.attr("layout").attr("update")(py::arg("title") = title);
    fig.attr("update")(py::arg("layout_xaxis_rangeslider_visible") = false);
    fig.attr("layout").attr("yaxis2").attr("showgrid") = false;

    // The page is written beside the result file, whatever directory the path names.
    py::str path = sibling_path(result_path, py::str("pnl_with_category.html"));
    plotly_offline_plot()(fig, py::arg("filename") = path);
    lt::print_objects(concat(py::str("Saved to "), path));
    return py::none();
}

}  // namespace

void def_plot_pnl_with_category(py::module_& m) {
    lt::def(
        m, "plot_pnl_with_category",
        {"instruments", "result_path", {"category", py::none()}, {"start", py::none()}, {"end", py::none()}},
        [](py::dict instruments, py::str result_path, std::optional<py::str> category, py::object start,
           py::object end) {
            // An absent category reaches the chart as None, which there means the "action" column.
            return plot_pnl_with_category(instruments, result_path,
                                          category ? py::object(*category) : py::object(py::none()), start, end);
        },
        lt::Signature::CountStyle::Bounds,
        "plot_pnl_with_category(instruments, result_path, category=None, start=None, end=None)\n--\n\n"
        "Prices, trend marks, volumes and portfolio value of a run between start and end, with one\n"
        "marker series per distinct signal text of the rows the category column marks. Written as\n"
        "\"pnl_with_category.html\" beside the result file.");
}

}  // namespace lt_performance
