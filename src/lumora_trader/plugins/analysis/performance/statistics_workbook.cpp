// PerformanceCTA.save: the statistics workbook "stats.xlsx" beside the result file.
//
// The workbook is written to a temporary file in the same folder and renamed over "stats.xlsx"
// only once complete, so a failure half way leaves an earlier workbook as it was.
#include <string>
#include <vector>

#include "lt/host.hpp"
#include "statistics_host.hpp"
#include "statistics_internal.hpp"

namespace lt_performance {

namespace {

py::list names(std::initializer_list<const char*> items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

void to_excel(py::handle table, py::handle writer, const char* sheet, bool index) {
    table.attr("to_excel")(writer, py::arg("sheet_name") = sheet, py::arg("index") = index);
}

py::object sessions(py::handle table) {
    return table.attr("groupby")("open_session")[py::str("pnl")].attr("agg")(
        names({"sum", "count", "mean"}));
}

void write_sheets(py::handle self, py::handle writer, py::handle metrics) {
    py::object pd = py::module_::import("pandas");
    py::list total_trades, holding_rows, holding_labels;
    struct Kind {
        const char* list;
        const char* table;
        const char* sessions;
    };
    static const Kind kinds[] = {{"win_trades", "win_trades_df", "win_trades_sessions"},
                                 {"loss_trades", "loss_trades_df", "loss_trades_sessions"},
                                 {"flat_trades", "flat_trades_df", "flat_trades_sessions"}};
    for (const Kind& k : kinds) {
        if (!py::bool_(self.attr(k.list))) continue;
        py::object table = self.attr(k.table);
        to_excel(table, writer, k.list, false);
        to_excel(sessions(table), writer, k.sessions, true);
        py::object holding = table[py::str("holding_period")].attr("agg")(names({"max", "min", "mean", "std"}));
        total_trades.append(table);
        holding_rows.append(holding);
        holding_labels.append(py::str(k.list));
    }
    // Every trade written above, in the kinds' order: built once for the three sheets over it.
    py::object all;
    if (py::len(total_trades) > 0) {
        all = pd.attr("concat")(total_trades);
        to_excel(all[py::str("pnl")].attr("agg")(metrics), writer, "total_trades_summary", true);
        py::object dated = all.attr("assign")(py::arg("date") = close_dates(all));
        to_excel(dated.attr("sort_values")("close_datetime", py::arg("kind") = "mergesort"), writer,
                 "total_trades", false);
    }
    for (const char* name : {"win_trades_df", "loss_trades_df"}) {
        if (!py::hasattr(self, name)) continue;
        std::string sheet = std::string(name, std::string(name).size() - 3) + "_summary";
        to_excel(self.attr(name)[py::str("pnl")].attr("agg")(metrics), writer, sheet.c_str(), true);
    }
    if (py::len(total_trades) > 0) {
        to_excel(sessions(all), writer, "trades_sessions", true);
        py::object holding_df = pd.attr("DataFrame")(holding_rows);
        holding_df.attr("index") = holding_labels;
        to_excel(holding_df, writer, "holding_time", true);
    }
    to_excel(self.attr("strategy_metrics"), writer, "metrics", true);
}

// The class's aggregations as the module hands them to pandas: NumPy's std stands there as the
// named "std", which pandas already computes for it (same label, same divisor) without warning
// that it might one day call NumPy's function directly.
py::list own_aggregations(py::handle metrics) {
    py::object np_std = py::module_::import("numpy").attr("std");
    py::list out;
    for (py::handle m : metrics) {
        if (m.is(np_std))
            out.append(py::str("std"));
        else
            out.append(m);
    }
    return out;
}

}  // namespace

void save(py::object self) {
    py::object metrics = own_aggregations(self.attr("metrics"));
    py::object result = self.attr("result");
    py::object os = py::module_::import("os");
    py::object pd = py::module_::import("pandas");
    py::object folder = result.attr("parent");
    py::object target = folder.attr("joinpath")("stats.xlsx");
    // Same folder, so the final rename stays on one file system; ".xlsx" so the writer's engine
    // is chosen as for the real name.
    std::string tmp_name =
        ".stats-" + py::module_::import("secrets").attr("token_hex")(8).cast<std::string>() + ".xlsx";
    py::object tmp = folder.attr("joinpath")(tmp_name);
    py::object writer = pd.attr("ExcelWriter")(tmp);
    auto discard = [&]() {
        py::object exists = tmp.attr("exists")();
        if (py::bool_(exists)) os.attr("unlink")(tmp);
    };
    try {
        write_sheets(self, writer, metrics);
        writer.attr("close")();
    } catch (...) {
        try {
            writer.attr("close")();
        } catch (py::error_already_set&) {
        }
        try {
            discard();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    try {
        os.attr("replace")(tmp, target);
    } catch (...) {
        try {
            discard();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    // The path's own text, whatever bytes its name holds.
    lt::print_objects(py::str("Saved to ") + py::str(target));
}

}  // namespace lt_performance
