// The trade monitor: portfolio value, and per security a candlestick row with entry and exit
// marks and a volume row, plus the caller's extra-field traces. Returns the figure.
#include <string>
#include <vector>

#include "charts.hpp"
#include "charts_cells.hpp"
#include "charts_literal.hpp"
#include "lt/args.hpp"
#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "statistics_host.hpp"

namespace lt_performance {

namespace {
// Gap between subplot rows, as a fraction of the figure height. grid_spacing may shrink it, and
// each plot's row height gives up one gap of it.
constexpr double kVerticalSpacing = 0.05;

// One entry of `instruments`: its key and its value, plus the securities and field names read from
// the value. A gateway's position in gws and a security's position in codes are the indices passed
// to entry_at and item_at for every cell.
struct Gateway {
    py::object name;
    py::object entry;
    std::vector<py::object> codes;
    std::vector<py::object> fields;
};

// The decoded table kept natively, column by column, for the walk.
class Decoded {
public:
    // index_ maps a column name to the position of its cells in columns_. Adding a name a second
    // time points it at the new column, and the earlier cells stay stored but can no longer be
    // reached.
    void add(py::handle name, std::vector<py::object> cells) {
        index_[name] = py::int_(columns_.size());
        columns_.push_back(std::move(cells));
    }
    bool has(const char* name) const { return index_.contains(py::str(name)); }
    bool has(py::handle name) const { return lt::contains(index_, name); }
    const std::vector<py::object>& column(py::handle name) const {
        // A name that is not a column raises KeyError carrying that name. An error already set by
        // hashing or comparing the name is rethrown as it stands.
        PyObject* i = PyDict_GetItemWithError(index_.ptr(), name.ptr());
        if (!i) {
            if (!PyErr_Occurred()) lt::raise(PyExc_KeyError, name);
            lt::throw_pending();
        }
        return columns_[PyLong_AsSize_t(i)];
    }

private:
    py::dict index_;
    std::vector<std::vector<py::object>> columns_;
};

// `base` followed by the entries of `extra`, as a call f(**base, **extra) would bind them.
py::dict merged_keywords(py::dict base, py::handle extra) {
    // Like the host's own ** check, this accepts a dict or any object with keys(), and a failure
    // gives the host's error text.
    if (!PyDict_Check(extra.ptr()) && !py::hasattr(extra, "keys")) {
        throw py::type_error(std::string("argument after ** must be a mapping, not ") +
                             Py_TYPE(extra.ptr())->tp_name);
    }
    // Each key must be a string that base does not hold yet. So base {"x": 1} with extra {"x": 2}
    // raises TypeError instead of overriding. Values are read through get_item, so the mapping's
    // own lookup decides them.
    for (py::handle key : extra.attr("keys")()) {
        if (!PyUnicode_Check(key.ptr())) throw py::type_error("keywords must be strings");
        if (base.contains(key)) {
            throw py::type_error("function() got multiple values for keyword argument '" + text_of(key) +
                                 "'");
        }
        base[key] = get_item(extra, key);
    }
    return base;
}

py::dict colour(const char* c) {
    py::dict d;
    d["color"] = c;
    return d;
}

struct SignalCase {
    long code;
    const char* label;
    const char* arrowcolor;
    const char* yanchor;
    int ay;
};
// A row's signal entry is compared with these four codes and the first equal one gives the mark.
// Any other code, including None, gives no mark.
constexpr SignalCase kSignalCases[] = {
    {1, "Entry Long", "green", "top", 30},
    {-1, "Entry Short", "red", "bottom", -30},
    {10, "Exit Short", "green", "top", 30},
    {-10, "Exit Long", "red", "bottom", -30},
};

struct ActionCase {
    const char* side;
    const char* offset;
    const char* label;
    const char* bgcolor;
    const char* colour;
    const char* yanchor;
    int ax, ay;
};
// A record gets the first case whose side and offset both equal its own. Any other side and offset
// pair gives no mark.
constexpr ActionCase kActionCases[] = {
    {"LONG", "OPEN", "Entry Long", "#CFECEC", "green", "top", -20, 30},
    {"SHORT", "OPEN", "Entry Short", "#ffb3b3", "red", "bottom", 20, -30},
    {"LONG", "CLOSE", "Exit Short", "#CFECEC", "green", "top", -20, 30},
    {"SHORT", "CLOSE", "Exit Long", "#ffb3b3", "red", "bottom", 20, -30},
};

// Shows the label only as hover text on an arrow with no visible text. The caller supplies the
// point.
py::dict signal_annotation(py::handle x, py::handle y, const SignalCase& c) {
    py::dict a;
    a["x"] = x;
    a["y"] = y;
    a["hovertext"] = c.label;
    a["yanchor"] = c.yanchor;
    a["showarrow"] = true;
    a["arrowhead"] = 1;
    a["arrowsize"] = 1;
    a["arrowwidth"] = 2;
    a["arrowcolor"] = c.arrowcolor;
    a["ax"] = 0;
    a["ay"] = c.ay;
    a["align"] = "left";
    a["borderwidth"] = 2;
    a["opacity"] = 1.0;
    return a;
}

// Unlike signal_annotation, the label is drawn as boxed text in the case's colour, and ax shifts
// the arrow tail sideways.
py::dict action_annotation(py::handle x, py::handle y, const ActionCase& c) {
    py::dict font;
    font["size"] = 15;
    font["color"] = c.colour;
    font["family"] = "Courier New, monospace";
    py::dict a;
    a["x"] = x;
    a["y"] = y;
    a["text"] = c.label;
    a["yanchor"] = c.yanchor;
    a["showarrow"] = true;
    a["arrowhead"] = 1;
    a["arrowsize"] = 1;
    a["arrowwidth"] = 2;
    a["arrowcolor"] = "#636363";
    a["ax"] = c.ax;
    a["ay"] = c.ay;
    a["font"] = font;
    a["align"] = "left";
    a["bordercolor"] = c.colour;
    a["borderwidth"] = 2;
    a["bgcolor"] = c.bgcolor;
    a["opacity"] = 1.0;
    return a;
}

// The gap between rows: 0.05, or the largest gap the library accepts for that many rows when
// 0.05 is more (from 11 securities on).
double grid_spacing(long rows) {
    // Example: 10 securities give 21 rows, and 1/20 = 0.05 is not below 0.05, so 0.05 is kept. 11
    // securities give 23 rows, and 1/22 ≈ 0.0455 is returned. The rows > 1 guard keeps a single
    // row from dividing by zero.
    if (rows > 1 && kVerticalSpacing > 1.0 / static_cast<double>(rows - 1))
        return 1.0 / static_cast<double>(rows - 1);
    return kVerticalSpacing;
}

// "x2" for the layout's "xaxis2": how an annotation refers to a subplot's axis.
py::str axis_ref(py::handle axis) {
    std::string name = text_of(axis.attr("plotly_name"));
    return lt::str_from_utf8(name.erase(1, 4));
}

// The (width, height) of the screen, or 1280 x 720 without the desktop-automation package.
std::pair<py::object, py::object> screen_size() {
    // The module attribute is None when the package failed to import at load time.
    py::object gui = lt::module_attr(kModule, "pyautogui");
    if (gui.is_none()) return {py::int_(1280), py::int_(720)};
    std::vector<py::object> values;
    // Requires exactly two values and raises the host's own unpacking errors for any other count.
    // It stops reading after a third value.
    for (py::handle v : py::iter(gui.attr("size")())) {
        values.push_back(py::reinterpret_borrow<py::object>(v));
        if (values.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    }
    if (values.size() < 2) {
        throw py::value_error("need more than " + std::to_string(values.size()) + " value" +
                              (values.size() == 1 ? "" : "s") + " to unpack");
    }
    return {values[0], values[1]};
}

// Decodes every cell once and builds the portfolio trace. Then, for each gateway and security, it
// builds the candlestick, volume, marks and field traces. Finally it lays them into one subplot
// grid. The columns datetime, strategy_portfolio_value, open, high, low, close and volume must
// exist, or Decoded::column raises KeyError.
py::object plot_signals(py::object data, py::dict instruments, py::object save_path) {
    py::object pd = lt::module_attr(kModule, "pd");
    py::object go = lt::module_attr(kModule, "go");

    // Every cell of every column decoded; the caller's table stays as it was.
    // Long loops over the cells let other host threads take their turns.
    HostTurns turns;
    Decoded decoded;
    py::dict converted;
    py::object index = data.attr("index");
    for (py::handle name : py::iter(data.attr("columns"))) {
        // Each decoded column is also wrapped in an object-dtype Series with the original index.
        // The resulting `table` mirrors data with decoded cells, and it is what the style_func
        // callables and the field error text receive.
        py::list cells = data[name].attr("tolist")();
        std::vector<py::object> values;
        values.reserve(cells.size());
        py::list host_values;
        // By index, holding each cell: reading a cell can run host code (its str(), finalisers).
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(cells.ptr()); ++k) {
            turns.step();
            py::object cell = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cells.ptr(), k));
            values.push_back(string_to_numbers_value(cell));
            host_values.append(values.back());
        }
        converted[name] = pd.attr("Series")(host_values, py::arg("index") = index,
                                            py::arg("dtype") = "object", py::arg("name") = name);
        decoded.add(name, std::move(values));
    }
    py::object table = pd.attr("DataFrame")(converted, py::arg("index") = index,
                                            py::arg("columns") = data.attr("columns"));

    const std::vector<py::object>& datetime_cells = decoded.column(py::str("datetime"));
    // n is the row count of every later walk, taken from the datetime column.
    const size_t n = datetime_cells.size();
    py::list datetime_ts;
    for (const py::object& cell : datetime_cells) {
        turns.step();
        // Each row's x value comes from greatest_text of the whole cell and is shared by all
        // gateways. The per-gateway datetime from item_at only places the marks.
        datetime_ts.append(parse_row_datetime(greatest_text(cell)));
    }
    py::list portfolio_value_ts;
    for (const py::object& cell : decoded.column(py::str("strategy_portfolio_value"))) {
        turns.step();
        portfolio_value_ts.append(sum_entries(cell));
    }
    py::object portfolio_value = go.attr("Scatter")(
        py::arg("x") = datetime_ts, py::arg("y") = portfolio_value_ts, py::arg("name") = "Portfoliio Value",
        py::arg("marker") = colour("blue"), py::arg("mode") = "lines");

    std::vector<Gateway> gws;
    // Gateways follow the dict's iteration order, and that order becomes their row order in the
    // grid.
    for (auto item : instruments)
        gws.push_back({py::reinterpret_borrow<py::object>(item.first),
                       py::reinterpret_borrow<py::object>(item.second), {}, {}});
    py::dict candlesticks, volumes, signals, actions, fields;
    // Every container gets a name → security → None nesting. The "security" value is iterated once
    // per container, so g.codes ends up holding the securities of the fourth pass.
    for (py::dict* container : {&candlesticks, &volumes, &signals, &actions}) {
        for (Gateway& g : gws) {
            py::dict inner;
            g.codes.clear();
            for (py::handle code : py::iter(get_item(g.entry, py::str("security")))) {
                g.codes.push_back(py::reinterpret_borrow<py::object>(code));
                inner[code] = py::none();
            }
            (*container)[g.name] = inner;
        }
    }
    for (Gateway& g : gws) {
        py::dict per_security;
        // Field names come from iterating show_fields, which for a dict means its keys. Every
        // security gets one slot per field.
        for (py::handle f : py::iter(get_item(g.entry, py::str("show_fields"))))
            g.fields.push_back(py::reinterpret_borrow<py::object>(f));
        for (const py::object& code : g.codes) {
            py::dict slots;
            for (const py::object& f : g.fields) slots[f] = py::none();
            per_security[code] = slots;
        }
        fields[g.name] = per_security;
    }

    // The signal and action columns are optional; without one of them, no marks of that kind are
    // made.
    const bool has_signal = decoded.has("signal");
    const bool has_action = decoded.has("action");
    const py::str kSec("sec"), kSide("side"), kOffset("offset");
    const char* price_columns[] = {"open", "high", "low", "close", "volume"};

    for (size_t gw_idx = 0; gw_idx < gws.size(); ++gw_idx) {
        const Gateway& g = gws[gw_idx];
        const auto gi = static_cast<Py_ssize_t>(gw_idx);
        py::object show_fields = get_item(g.entry, py::str("show_fields"));
        for (size_t sec_idx = 0; sec_idx < g.codes.size(); ++sec_idx) {
            const py::object& security = g.codes[sec_idx];
            const auto si = static_cast<Py_ssize_t>(sec_idx);
            // series holds open, high, low, close and volume in price_columns order. kept holds
            // the x value of each kept row.
            py::list kept, series[5];
            std::vector<py::list> field_ts(g.fields.size());
            py::list sec_signals, sec_actions;
            // The lists are stored before the walk fills them, so every mark appended later is
            // visible through signals and actions.
            signals[g.name][security] = sec_signals;
            actions[g.name][security] = sec_actions;

            for (size_t i = 0; i < n; ++i) {
                turns.step();
                py::object prices[5];
                bool missing = false;
                // A row is skipped for this security when any of the five prices is None, and
                // reading stops at the first None. Fields and marks are read only for kept rows,
                // so every trace has the length of kept.
                for (int c = 0; c < 5 && !missing; ++c) {
                    prices[c] = entry_at(decoded.column(py::str(price_columns[c]))[i], gi, si);
                    missing = prices[c].is_none();
                }
                if (missing) continue;
                kept.append(datetime_ts[i]);
                for (int c = 0; c < 5; ++c) series[c].append(prices[c]);
                for (size_t f = 0; f < g.fields.size(); ++f) {
                    // An unknown field raises ValueError only at the first kept row. A security
                    // with no kept row never checks its fields.
                    if (!decoded.has(g.fields[f])) {
                        throw py::value_error(text_of(g.fields[f]) + " is NOT a column tag in `data`(" +
                                              text_of(table.attr("columns")) + ").");
                    }
                    field_ts[f].append(entry_at(decoded.column(g.fields[f])[i], gi, si));
                }

                if (has_signal) {
                    py::object code = entry_at(decoded.column(py::str("signal"))[i], gi, si);
                    for (const SignalCase& c : kSignalCases) {
                        if (lt::equals(code, py::int_(c.code))) {
                            // The mark sits at the gateway's own datetime for the row, at the
                            // close price.
                            sec_signals.append(signal_annotation(item_at(datetime_cells[i], gi), prices[3], c));
                            break;
                        }
                    }
                }
                if (has_action) {
                    py::object text = item_at(decoded.column(py::str("action"))[i], gi);
                    // The raw action text is tested for the security before action_records parses
                    // it. Because this is the row's last step, continue skips only the action
                    // marks.
                    if (!lt::contains(text, security)) continue;
                    for (const py::object& record : action_records(text)) {
                        if (!lt::equals(get_item(record, kSec), security)) continue;
                        py::object side = get_item(record, kSide);
                        for (const ActionCase& c : kActionCases) {
                            if (!lt::equals(side, py::str(c.side))) continue;
                            if (!lt::equals(get_item(record, kOffset), py::str(c.offset))) continue;
                            sec_actions.append(action_annotation(item_at(datetime_cells[i], gi), prices[3], c));
                            break;
                        }
                    }
                }
            }

            candlesticks[g.name][security] = go.attr("Candlestick")(
                py::arg("x") = kept, py::arg("open") = series[0], py::arg("high") = series[1],
                py::arg("low") = series[2], py::arg("close") = series[3],
                py::arg("name") = lt::str_from_utf8("OHLC_" + text_of(security)));
            volumes[g.name][security] = go.attr("Bar")(
                py::arg("x") = kept, py::arg("y") = series[4], py::arg("name") = lt::str_from_utf8("Volume_" + text_of(security)),
                py::arg("marker") = colour("pink"));
            for (size_t f = 0; f < g.fields.size(); ++f) {
                // A field's options are show_fields[field][sec_idx]: func, style and an optional
                // style_func. Each style_func value is called with the decoded table, and its
                // result is written into style under the same key before func is called.
                py::object entry = get_item(get_item(show_fields, g.fields[f]), py::int_(sec_idx));
                py::object func = get_item(entry, py::str("func"));
                py::object style = get_item(entry, py::str("style"));
                py::object style_func = entry.attr("get")("style_func");
                if (!style_func.is_none()) {
                    for (py::handle key : py::iter(style_func)) {
                        py::object value = get_item(style_func, key)(table);
                        if (PyObject_SetItem(style.ptr(), key.ptr(), value.ptr()) < 0) lt::throw_pending();
                    }
                }
                py::dict base;
                base["x"] = kept;
                base["y"] = field_ts[f];
                base["name"] = lt::str_from_utf8(text_of(g.fields[f]) + "_" + text_of(g.name) + "_" + text_of(security));
                // The trace is func(x=..., y=..., name=..., **style), and a style key x, y or name
                // raises TypeError. Example name: field "ma", gateway "gw" and security "A" give
                // "ma_gw_A".
                fields[g.name][security][g.fields[f]] =
                    lt::steal(PyObject_Call(func.ptr(), py::tuple().ptr(), merged_keywords(base, style).ptr()));
            }
        }
    }

    // Grid: the portfolio row, then a candlestick and a volume row per security.
    size_t securities = 0;
    for (const Gateway& g : gws) securities += g.codes.size();
    // One plot for the portfolio, plus one plot per security, each made of a candlestick row and a
    // volume row.
    const long num_plots = static_cast<long>(securities) + 1;
    volatile double gaps = kVerticalSpacing * static_cast<double>(num_plots);  // no fused multiply-add
    // Example: 2 securities give num_plots 3 and gaps 0.15, so row_height = 0.85/3 ≈ 0.283. Each
    // candlestick row then gets about 0.198 and each volume row about 0.085.
    const double row_height = (1.0 - gaps) / static_cast<double>(num_plots);
    py::list row_heights, row_titles;
    row_heights.append(row_height);
    row_titles.append("Portfolio Value");
    for (const Gateway& g : gws) {
        for (const py::object& code : g.codes) {
            row_heights.append(row_height * 0.7);
            row_heights.append(row_height * 0.3);
            row_titles.append(lt::str_from_utf8("OHLC_" + text_of(g.name) + "_" + text_of(code)));
            row_titles.append(lt::str_from_utf8("Volume_" + text_of(g.name) + "_" + text_of(code)));
        }
    }
    // The portfolio row plus two rows per security: 2 securities give 5 rows.
    const long rows = 2 * (num_plots - 1) + 1;
    py::object fig = lt::module_attr(kModule, "make_subplots")(
        py::arg("rows") = rows, py::arg("cols") = 1, py::arg("shared_xaxes") = false,
        py::arg("vertical_spacing") = grid_spacing(rows), py::arg("subplot_titles") = row_titles,
        // At 19 securities every height is 0 and the library would divide by their sum; its
        // equal rows are as high (the gaps take the whole figure from 10 securities on).
        py::arg("row_heights") = row_height == 0.0 ? py::object(py::none()) : py::object(row_heights));
    py::object add_trace = fig.attr("add_trace"), update_xaxes = fig.attr("update_xaxes");
    // Starts from the annotations make_subplots already placed (the subplot titles), so they
    // survive the single assignment at the end.
    py::list annotations = py::list(fig.attr("layout").attr("annotations"));
    auto no_slider = [&](long row) {
        update_xaxes(py::arg("row") = row, py::arg("col") = 1, py::arg("rangeslider_visible") = false);
    };

    add_trace(portfolio_value, py::arg("row") = 1, py::arg("col") = 1);
    no_slider(1);
    long row = 2;
    for (const Gateway& g : gws) {
        py::object show_fields = get_item(g.entry, py::str("show_fields"));
        // row advances by two per security: the candlestick goes in row and the volume in row + 1,
        // matching the order of row_titles.
        for (size_t sec_idx = 0; sec_idx < g.codes.size(); ++sec_idx, row += 2) {
            const py::object& security = g.codes[sec_idx];
            add_trace(candlesticks[g.name][security], py::arg("row") = row, py::arg("col") = 1);
            // The marks go into the layout in one assignment after the walk: adding them one by one
            // makes the library validate and copy every earlier annotation each time.
            py::object subplot = fig.attr("get_subplot")(row, 1);
            // For example, axes named "xaxis2" and "yaxis2" give the references "x2" and "y2".
            py::str xref = axis_ref(subplot.attr("xaxis")), yref = axis_ref(subplot.attr("yaxis"));
            for (py::dict* marks : {&signals, &actions}) {
                py::object records = (*marks)[g.name][security];
                if (records.is_none()) continue;
                for (py::handle record : records) {
                    py::dict where;
                    where["row"] = row;
                    where["col"] = 1;
                    // Merging with row and col first makes a record that carries its own row or
                    // col fail with TypeError. Both keys are then dropped, because xref and yref
                    // place the mark.
                    py::dict mark = merged_keywords(where, record);
                    PyDict_DelItemString(mark.ptr(), "row");
                    PyDict_DelItemString(mark.ptr(), "col");
                    mark["xref"] = xref;
                    mark["yref"] = yref;
                    annotations.append(mark);
                }
            }
            no_slider(row);
            // Each volume row shows its security's volumes under the caller's own fields.
            add_trace(volumes[g.name][security], py::arg("row") = row + 1, py::arg("col") = 1);
            for (const py::object& field : g.fields) {
                py::object pos = get_item(get_item(get_item(show_fields, field), py::int_(sec_idx)), py::str("pos"));
                py::object trace = fields[g.name][security][field];
                // pos 1 draws the field over the candlestick and pos 2 in the volume row. Any
                // other pos leaves the trace out.
                if (lt::equals(pos, py::int_(1)))
                    add_trace(trace, py::arg("row") = row, py::arg("col") = 1);
                else if (lt::equals(pos, py::int_(2)))
                    add_trace(trace, py::arg("row") = row + 1, py::arg("col") = 1);
            }
            no_slider(row + 1);
        }
    }

    py::object layout = fig.attr("layout");
    layout.attr("annotations") = annotations;
    layout.attr("update")(py::arg("title") = "Live trade monitor");
    auto [width, height] = screen_size();
    // Each plot gets a third of the screen height: with a height of 720 and 3 plots, 240 * 3 =
    // 720.
    py::object figure_height = lt::steal(PyNumber_FloorDivide(height.ptr(), py::int_(3).ptr())) * py::int_(num_plots);
    layout.attr("update")(py::arg("height") = figure_height, py::arg("width") = width);
    fig.attr("update")(py::arg("layout_xaxis_rangeslider_visible") = false);
    // Without a security there is no second y axis to set.
    if (num_plots > 1) layout.attr("yaxis2").attr("showgrid") = false;

    // A None or empty save_path writes no file. Otherwise the figure is written to save_path +
    // "/signals.html" and the path is printed.
    if (!save_path.is_none() && py::len(save_path) > 0) {
        py::str path = concat(save_path, py::str("/signals.html"));
        plotly_offline_plot()(fig, py::arg("filename") = path);
        lt::print_objects(concat(py::str("Saved to "), path));
    }
    return fig;
}

}  // namespace

void def_plot_signals(py::module_& m) {
    lt::def(
        m, "plot_signals", {"data", "instruments", {"save_path", py::none()}},
        [](py::object data, py::dict instruments, std::optional<py::str> save_path) {
            // An omitted or None save_path reaches plot_signals as None.
            return plot_signals(data, instruments, save_path ? py::object(*save_path) : py::object(py::none()));
        },
        lt::Signature::CountStyle::Bounds,
        "plot_signals(data, instruments, save_path=None)\n--\n\n"
        "Plot P&L and corresponding signals\n"
        ":param data: backtest resutls\n"
        ":param instruments: dictionary with security information\n"
        ":param show_fields: dictionary specifying fields to be plotted\n"
        ":param save_path: if not None, specify the saving path\n"
        ":return: plotly graph object (Go)");
}

}  // namespace lt_performance
