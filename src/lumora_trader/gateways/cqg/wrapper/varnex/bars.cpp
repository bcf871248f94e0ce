// Timed-bar subscriptions, the per-security bar store and its gap filling.
//
// The store (subscribe_bars_data) is a host dict of host lists, changed only by this file's code.
// Every change here is a single dict or list operation, or a short run of them with no host code
// in between (the roll: drop the oldest, append the newest), done while holding the GIL, so a
// reader on another thread never sees a half-made change. Gap filling likewise runs start to end
// without handing the GIL over, so a roll cannot land in the middle of its passes.
#include "bridge.hpp"

#include <array>

namespace varnex {

namespace {

const std::array<const char*, 2> kFreqAllowed = {"1Day", "1Min"};
const std::array<const char*, 5> kFilledFields = {"open", "high", "low", "close", "volume"};

py::object store_of(py::handle self) { return self.attr("subscribe_bars_data"); }

// One CQG timed bar as a framework Bar keyed by `security`.
py::object to_bar(py::handle cqg_bar, py::handle security) {
    py::object stamp = datetime_to_second(cqg_bar.attr("Timestamp"));
    py::dict fields;
    fields["datetime"] = stamp;
    fields["security"] = security;
    fields["open"] = cqg_bar.attr("Open");
    fields["high"] = cqg_bar.attr("High");
    fields["low"] = cqg_bar.attr("Low");
    fields["close"] = cqg_bar.attr("Close");
    fields["volume"] = cqg_bar.attr("ActualVolume");
    return global("Bar")(**fields);
}

py::object security_of(py::handle self, py::handle timedbars) {
    py::object symbol = timedbars.attr("Request").attr("Symbol");
    return self.attr("gateway").attr("get_lm_security_from_cqg_symbol")(symbol);
}

// store.get(key): the stored list, or none when the key is absent.
py::object stored_list(py::handle store, py::handle key) { return store.attr("get")(key, py::none()); }

void subscribe_bar(py::object self, py::str cqg_symbol, py::int_ lookback_period, py::str freq) {
    py::tuple allowed(kFreqAllowed.size());
    bool supported = false;
    for (size_t i = 0; i < kFreqAllowed.size(); ++i) {
        allowed[i] = py::str(kFreqAllowed[i]);
        supported = supported || lt::equals(freq, allowed[i]);
    }
    if (!supported)
        lt::raise(PyExc_ValueError, concat("Parameter freq=", freq) +
                                        concat(" is Not supported. Only ", allowed) +
                                        py::str(" are allowed."));

    trace(concat("Create ", freq) + concat(" timed bars request for ", cqg_symbol));
    py::object request = dispatch(cqgcel(self).attr("CreateTimedBarsRequest")());
    request.attr("Symbol") = cqg_symbol;
    request.attr("RangeStart") = py::int_(0);
    request.attr("RangeEnd") = -lookback_period - py::int_(1);
    if (lt::equals(freq, py::str("1Day")))
        request.attr("HistoricalPeriod") = constant("hpDaily");
    else
        request.attr("IntradayPeriod") = constant("pfds1Min");
    request.attr("DailyBarClose") = constant("dbcLastQuoteOrSettlement");
    request.attr("UpdatesEnabled") = py::bool_(true);
    request.attr("IncludeOutput")(constant("tbrContractVolume"), py::bool_(true));
    request.attr("IncludeOutput")(constant("tbrCommodityVolume"), py::bool_(true));
    request.attr("SessionsFilter") = py::str("all");

    subscribe_and_wait(self, "eventBarDone", "subscribe_bar", cqg_symbol,
                       [&] { cqgcel(self).attr("RequestTimedBars")(request); });
}

void unsubscribe_bar(py::object self, py::str cqg_symbol) {
    py::object timedbars = self.attr("get_timedbars_from_cqg_symbol")(cqg_symbol);
    if (!lt::truth(timedbars)) return;
    cqgcel(self).attr("RemoveTimedBars")(timedbars);
    py::object security = self.attr("gateway").attr("get_lm_security_from_cqg_symbol")(cqg_symbol);
    self.attr("eventBarDone").attr("clear")();
    store_of(self).attr("pop")(security, py::none());
    trace(concat("Successfully unsubscribe timedbar for ", cqg_symbol));
}

void on_timed_bars_resolved(py::object self, py::object cqg_timed_bars, py::object error) {
    py::object done = self.attr("eventBarDone");
    if (!error.is_none()) {
        set_once(done);
        return;
    }
    py::object timedbars = dispatch(cqg_timed_bars);
    py::object count = timedbars.attr("Count");
    if (lt::equals(count, py::int_(0))) {
        set_once(done);
        return;
    }
    py::object security = security_of(self, timedbars);
    py::object existing = stored_list(store_of(self), security);
    if (!existing.is_none() && py::len(existing) != 0) {
        set_once(done);  // the list already kept is not replaced by a later request
        return;
    }
    // The whole window is read before it is stored: a reader never sees a list still being
    // filled, and a resolve that fails part-way leaves no truncated list that would block the
    // next resolve from building a whole one.
    py::list bars;
    py::object last = count - py::int_(1);  // the last item is the bar still forming
    py::object indexes = host_range()(last);
    for (py::handle index : indexes) bars.append(to_bar(timedbars.attr("Item")(index), security));
    set_item(store_of(self), security, bars);
    set_once(done);
}

void on_timed_bars_added(py::object self, py::object cqg_timed_bars) {
    py::object timedbars = dispatch(cqg_timed_bars);
    if (py::object(timedbars.attr("Count")) < py::int_(2)) return;
    py::object security = security_of(self, timedbars);
    if (lt::assertions_enabled()) {
        py::object entry = store_of(self)[security];  // a missing key is the map's KeyError
        if (entry.is_none())
            lt::raise_assertion("We should have initiated data in OnTimedBarsResolved first!");
    }
    // The newest completed bar: the one just before the bar that has just started.
    py::object recount = timedbars.attr("Count");
    py::object newest = timedbars.attr("Item")(recount - py::int_(2));
    py::object bar = to_bar(newest, security);
    py::object bars = store_of(self)[security];
    if (py::len(bars) == 0) {
        // A window resolved without any completed bar: the first one to complete starts it
        // (there is nothing older to drop).
        lt::print_objects(concat("[2] OnTimedBarsAdded: ", bar));
        bars.attr("append")(bar);
        return;
    }
    py::object last = bars[py::int_(-1)];
    py::object bar_time = bar.attr("datetime");
    if (!(bar_time > last.attr("datetime"))) return;
    lt::print_objects(concat("[2] OnTimedBarsAdded: ", bar));
    bars.attr("pop")(0);
    bars.attr("append")(bar);
}

void dump_bar(py::object, py::object bar, py::object index) {
    trace(format("Bar index: {} Timestamp {} Open {} High {} Low {} Close {} "
                 "ActualVolumeFractional {} CommodityVolumeFractional {} "
                 "ContractVolumeFractional {} TickVolume {}",
                 index, bar.attr("Timestamp"), bar.attr("Open"), bar.attr("High"), bar.attr("Low"),
                 bar.attr("Close"), bar.attr("ActualVolumeFractional"),
                 bar.attr("CommodityVolumeFractional"), bar.attr("ContractVolumeFractional"),
                 bar.attr("TickVolume")));
}

// Fills bar fields CQG left at INVALID_VALUE from the neighbouring bars, in place: forward from
// the last bar that had the field, then backward for the bars before the first that had it.
py::object get_subscribe_bars_data(py::object self, py::object security) {
    py::object bars = stored_list(store_of(self), security);
    if (bars.is_none() || py::len(bars) == 0) return py::none();
    py::object invalid = global("INVALID_VALUE");

    auto fill_from = [&](py::handle bar, py::handle neighbour) {
        for (const char* field : kFilledFields) {
            if (lt::equals(bar.attr(field), invalid) && !lt::equals(neighbour.attr(field), invalid))
                bar.attr(field) = neighbour.attr(field);
        }
    };
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(bars));
    for (Py_ssize_t i = 1; i < n; ++i) fill_from(bars[py::int_(i)], bars[py::int_(i - 1)]);
    n = static_cast<Py_ssize_t>(py::len(bars));
    for (Py_ssize_t i = n - 2; i >= 0; --i) fill_from(bars[py::int_(i)], bars[py::int_(i + 1)]);

    py::object newest = bars[py::int_(-1)];
    for (const char* field : kFilledFields) {
        if (lt::equals(newest.attr(field), invalid))
            lt::raise(PyExc_ValueError, concat("The latest bar is INVALID: ", newest) + py::str("."));
    }
    return bars;
}

}  // namespace

void add_bar_methods(py::dict pool) {
    pool["subscribe_bar"] = method(
        "subscribe_bar", {"cqg_symbol", "lookback_period", {"freq", py::str("1Min")}}, subscribe_bar);
    // Callers get an error back as the result instead of an exception, argument errors included.
    pool["unsubscribe_bar"] =
        global("safe_call")(method("unsubscribe_bar", {"cqg_symbol"}, unsubscribe_bar));
    pool["get_subscribe_bars_data"] =
        method("get_subscribe_bars_data", {"security"}, get_subscribe_bars_data);
    pool["OnTimedBarsResolved"] =
        method("OnTimedBarsResolved", {"cqgTimedBars", "cqgError"}, on_timed_bars_resolved);
    pool["OnTimedBarsAdded"] = method("OnTimedBarsAdded", {"cqgTimedBars"}, on_timed_bars_added);
    pool["OnTimedBarsUpdated"] = method("OnTimedBarsUpdated", {"cqgTimedBars", "index"}, ignore_event);
    pool["OnTimedBarsRemoved"] = method("OnTimedBarsRemoved", {"cqgTimedBars", "index"}, ignore_event);
    pool["dumpBar"] = method("dumpBar", {"bar", "index"}, dump_bar);
}

}  // namespace varnex
