// PerformanceCTA.save: the statistics workbook "stats.xlsx" beside the result file.
//
// The workbook is written to a temporary file in the same folder and renamed over "stats.xlsx"
// only once complete, so a failure half way leaves an earlier workbook as it was.
//
// Nearly all of save's time is the Excel writer's, cell by cell, holding the interpreter. Two
// things keep the host's other threads (the bot's polling, the CQG event thread) running through
// it: the cycle collector is paused, and the writer assembles its parts in memory.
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

// pandas chooses the engine for ".xlsx" from its option "io.excel.xlsx.writer", where "auto"
// means xlsxwriter whenever it is installed.
bool writes_with_xlsxwriter(py::handle pd) {
    std::string chosen = py::str(pd.attr("get_option")("io.excel.xlsx.writer"));
    if (chosen == "xlsxwriter") return true;
    if (chosen != "auto") return false;
    return !py::module_::import("importlib.util").attr("find_spec")("xlsxwriter").is_none();
}

py::object open_writer(py::handle pd, py::handle path) {
    if (!writes_with_xlsxwriter(pd)) return pd.attr("ExcelWriter")(path);
    py::dict options;
    // Texts are text cells whatever they begin with: a security or a text of the result file
    // starting with "=" would otherwise become a formula (and read back as 0), one starting with
    // "http://" a link.
    options["strings_to_formulas"] = false;
    options["strings_to_urls"] = false;
    // Through temporary files the writer lets go of the interpreter for every few kilobytes it
    // writes and takes it straight back, faster than a waiting thread can wake: such a thread
    // waits for the whole of close(). In memory, each part is compressed in one piece, with the
    // interpreter released.
    options["in_memory"] = true;
    py::dict engine_kwargs;
    engine_kwargs["options"] = options;
    return pd.attr("ExcelWriter")(path, py::arg("engine") = "xlsxwriter",
                                  py::arg("engine_kwargs") = engine_kwargs);
}

// Keeps the host's automatic cycle collection off for the writer's work. The writer holds a
// tracked object per cell until it closes; each full collection over them holds the interpreter
// for tens of milliseconds at a million-row run. The previous state comes back however the
// guard ends: a host that had switched collection off keeps it off.
class CollectionPause {
public:
    CollectionPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectionPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectionPause(const CollectionPause&) = delete;
    CollectionPause& operator=(const CollectionPause&) = delete;

private:
    bool was_enabled_;
};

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
    CollectionPause no_collection;
    py::object writer = open_writer(pd, tmp);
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
