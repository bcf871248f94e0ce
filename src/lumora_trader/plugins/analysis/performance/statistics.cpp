// PerformanceCTA.calc_statistics: result file -> daily series and ratios -> paired trades ->
// trade and day statistics and the printed metrics table. The first two stages live in
// statistics_series.cpp and statistics_pairing.cpp; this file holds the last one, the sequence and
// the methods' binding.
#include "statistics.hpp"

#include <limits>
#include <string>

#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "statistics_columns.hpp"
#include "statistics_host.hpp"
#include "statistics_internal.hpp"

namespace lt_performance {

namespace {

// Stands for ratios with a zero denominator and for extremes of a kind with no trades.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Formats through the host's str.format: "{:,.2f}" turns 1234.5 into "1,234.50", and "{:,.2%}"
// turns 0.5 into "50.00%".
std::string format_value(py::handle value, const char* spec) {
    return py::str(spec).attr("format")(value).cast<std::string>();
}

// Stores the trades and tables on the instance and derives the trade and day figures. It appends
// them to strategy_metrics, then replaces that with formatted text. tables holds only kinds that
// have trades.
void summary_stage(py::object self, py::object result, const RowTimes& rows, Trades& trades,
                   const py::dict& tables) {
    py::object pd = py::module_::import("pandas");
    self.attr("result") = result;
    self.attr("win_trades") = trades.win;
    self.attr("loss_trades") = trades.loss;
    self.attr("flat_trades") = trades.flat;
    for (const char* name : {"win_trades_df", "loss_trades_df", "flat_trades_df"})
        if (tables.contains(name)) self.attr(name) = tables[name];

    const double nan = kNaN;
    py::object win = tables.contains("win_trades_df") ? py::object(tables["win_trades_df"]) : py::object();
    py::object loss = tables.contains("loss_trades_df") ? py::object(tables["loss_trades_df"]) : py::object();
    // A run without winning (or losing) trades counts that kind as empty: zero trades, zero P&L,
    // and no extreme or average of nothing.
    py::int_ num_win(win ? py::len(win) : 0);
    py::int_ num_loss(loss ? py::len(loss) : 0);
    // Counts only winning and losing trades; flat trades are stored but not counted.
    py::object num_trades = num_win + num_loss;
    py::object win_sum = win ? win[py::str("pnl")].attr("sum")() : py::object(py::float_(0.0));
    py::object loss_sum = loss ? loss[py::str("pnl")].attr("sum")() : py::object(py::float_(0.0));
    py::object total_pnl = win_sum + loss_sum;
    // A zero denominator gives NaN instead of ZeroDivisionError. Otherwise the host divides, so 3
    // wins out of 4 trades give 0.75.
    auto ratio = [&](py::object a, py::object b) -> py::object {
        if (py::cast<double>(py::float_(b)) == 0.0) return py::float_(nan);
        return a / b;
    };
    py::object win_ratio = ratio(num_win, num_trades);
    // The largest trade is taken from the winners only, and the smallest from the losers only.
    py::object max_trade = win ? win[py::str("pnl")].attr("max")() : py::object(py::float_(nan));
    py::object min_trade = loss ? loss[py::str("pnl")].attr("min")() : py::object(py::float_(nan));
    py::object avg_win = ratio(win_sum, num_win);
    py::object avg_loss = ratio(loss_sum, num_loss);
    py::object avg_trade = ratio(total_pnl, num_trades);

    if (win) {
        // The tables with the added date column replace the ones stored above.
        win = win.attr("assign")(py::arg("date") = close_dates(win));
        self.attr("win_trades_df") = win;
    }
    if (loss) {
        loss = loss.attr("assign")(py::arg("date") = close_dates(loss));
        self.attr("loss_trades_df") = loss;
    }
    py::int_ num_days(rows.n_days);
    py::int_ num_active(0), num_win_days(0), num_loss_days(0);
    py::object max_daily = py::float_(nan), min_daily = py::float_(nan);
    if (win || loss) {
        py::list parts;
        if (win) parts.append(win);
        if (loss) parts.append(loss);
        py::list sum_only;
        sum_only.append(py::str("sum"));
        // Winners and losers are summed per date. Dates with sums 5, -2 and 0 give 3 active days,
        // 1 winning day and 1 losing day.
        py::object daily = pd.attr("concat")(parts).attr("groupby")("date")[py::str("pnl")].attr("agg")(sum_only);
        py::object sums = daily[py::str("sum")];
        num_active = py::int_(py::len(daily));
        num_win_days = py::int_(sums.attr("__gt__")(0).attr("sum")());
        num_loss_days = py::int_(sums.attr("__lt__")(0).attr("sum")());
        max_daily = sums.attr("max")();
        min_daily = sums.attr("min")();
    }
    // The active ratio is measured against rows.n_days, while the average daily P&L divides by
    // active days only.
    py::object active_ratio = ratio(num_active, num_days);
    py::object win_days_ratio = ratio(num_win_days, num_active);
    py::object avg_daily = ratio(total_pnl, num_active);

    py::dict extra;
    // Each value becomes a one-element list, so from_dict with orient "index" gives one row per
    // label under a column labelled 0, ready to concat.
    auto put = [&](const char* label, py::object v) {
        py::list l;
        l.append(v);
        extra[label] = l;
    };
    put("total_pnl", total_pnl);
    put("num_trades", num_trades);
    put("num_win_trades", num_win);
    put("num_loss_trades", num_loss);
    put("win_trades_ratio", win_ratio);
    put("max_trade_pnl", max_trade);
    put("min_trade_pnl", min_trade);
    put("avg_win_trade_pnl", avg_win);
    put("avg_loss_trade_pnl", avg_loss);
    put("avg_trade_pnl", avg_trade);
    put("num_days", num_days);
    put("num_active_days", num_active);
    put("active_days_ratio", active_ratio);
    put("num_win_days", num_win_days);
    put("num_loss_days", num_loss_days);
    put("win_days_ratio", win_days_ratio);
    put("max_daily_pnl", max_daily);
    put("min_daily_pnl", min_daily);
    put("avg_daily_pnl", avg_daily);
    py::list zero_label;
    zero_label.append(py::int_(0));
    py::object extra_df = pd.attr("DataFrame").attr("from_dict")(extra, py::arg("orient") = "index",
                                                                 py::arg("columns") = zero_label);
    py::list both;
    both.append(self.attr("strategy_metrics"));
    both.append(extra_df);
    // strategy_metrics must already be on the instance; its rows come before the new ones.
    py::object numeric = pd.attr("concat")(both);
    self.attr("strategy_metrics") = numeric;

    static const char* const kPct[] = {"Rolling MDD", "win_trades_ratio", "active_days_ratio",
                                       "win_days_ratio"};
    static const char* const kInt[] = {"num_trades",      "num_win_trades", "num_loss_trades",
                                       "num_days",        "num_active_days", "num_win_days",
                                       "num_loss_days"};
    py::list labels = py::list(numeric.attr("index"));
    py::list values = numeric[py::int_(0)].attr("tolist")();
    py::list texts;
    // Values get two decimals and thousands separators unless their label is in kPct (percent) or
    // kInt (no decimals). No label is in both lists.
    for (std::size_t k = 0; k < py::len(labels); ++k) {
        std::string label = py::str(labels[k]).cast<std::string>();
        const char* spec = "{:,.2f}";
        for (const char* p : kPct)
            if (label == p) spec = "{:,.2%}";
        for (const char* p : kInt)
            if (label == p) spec = "{:,.0f}";
        texts.append(py::str(format_value(values[k], spec)));
    }
    py::dict columns;
    columns["Metrics"] = texts;
    py::object formatted = pd.attr("DataFrame")(columns, py::arg("index") = numeric.attr("index"));
    self.attr("strategy_metrics") = formatted;
    lt::print_objects(formatted);
}

}  // namespace

// Runs in order: resolve the result path, fill rows with daily_series_stage, fill trades with
// pairing_stage, build tables for non-empty kinds, then call summary_stage.
void calc_statistics(py::object self) {
    // Per-kind tables of an earlier call must not outlive it: save() would write stale trades.
    for (const char* name : {"win_trades_df", "loss_trades_df", "flat_trades_df"}) {
        if (py::hasattr(self, name)) {
            // A delete that fails is ignored and its error cleared.
            if (PyObject_DelAttrString(self.ptr(), name) != 0) PyErr_Clear();
        }
    }
    py::object result;
    {
        py::object os = py::module_::import("os");
        py::object path_cls = py::module_::import("pathlib").attr("Path");
        // Goes three levels above the working directory: with a cwd of /a/b/c/d the base is /a. An
        // absolute result_path replaces the base in joinpath.
        py::object base = path_cls(os.attr("getcwd")()).attr("parent").attr("parent").attr("parent");
        py::object joined = base.attr("joinpath")(self.attr("result_path"));
        // The file is read and the workbook written at one and the same place: the path with
        // every "%20" read as a blank.
        py::object text = py::str(joined).attr("replace")("%20", " ");
        result = path_cls(text);
    }
    std::string fs_path = py::module_::import("os").attr("fsencode")(result).cast<std::string>();
    // ResultColumns receives both the text and the file-system bytes of the same path.
    ResultColumns cols(py::str(result), fs_path);
    RowTimes rows;
    daily_series_stage(self, cols, rows);
    Trades trades;
    pairing_stage(self.attr("instruments"), cols, rows, trades);
    py::dict tables;
    // A kind with no trades gets no table, which summary_stage treats as zero trades.
    if (py::len(trades.win)) tables["win_trades_df"] = trade_table(trades.win);
    if (py::len(trades.loss)) tables["loss_trades_df"] = trade_table(trades.loss);
    if (py::len(trades.flat)) tables["flat_trades_df"] = trade_table(trades.flat);
    summary_stage(self, result, rows, trades, tables);
}

void register_statistics(lt::ClassBuilder& cls) {
    // The instance alone; a wrong count is reported with the module's "takes exactly" texts.
    constexpr auto kBounds = lt::Signature::CountStyle::Bounds;
    cls.def("calc_statistics", {}, [](py::object self) { calc_statistics(self); }, kBounds,
            lt::ErrorName{"calc_statistics"});
    cls.def("save", {}, [](py::object self) { save(self); }, kBounds, lt::ErrorName{"save"});
}

}  // namespace lt_performance
