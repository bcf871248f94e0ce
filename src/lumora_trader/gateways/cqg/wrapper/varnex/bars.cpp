// Timed-bar subscriptions, the per-security bar store and its gap filling.
//
// The store (subscribe_bars_data) is a host dict of host lists, and a list in it is live: the
// gateway keeps the list it was handed and sees later bars arrive in it. Other threads must
// therefore only ever see a whole window, so a roll replaces the window's contents with a single
// slice assignment (no host code runs between the oldest bar leaving and the new one entering),
// and a resolve stores a window only once it is complete. Every change of the store or of a list
// in it (roll, resolve, unsubscription, gap filling) runs under the bridge's bar lock, so a roll
// never moves the bars under a gap filling that is walking them; readers take one entry with a
// single look-up. The lock is never held while waiting for CQG, nor while writing output, so a
// reader waits at most for a roll or a gap filling in progress.
//
// Securities whose subscription was ended are remembered, so a bar event that was already on its
// way is ignored instead of failing on the missing list.
#include "bridge.hpp"

#include <array>

namespace varnex {

namespace {

const std::array<const char*, 2> kFreqAllowed = {"1Day", "1Min"};
const std::array<const char*, 5> kFilledFields = {"open", "high", "low", "close", "volume"};

py::object store_of(py::handle self) { return self.attr("subscribe_bars_data"); }
py::object bars_lock(py::handle self) { return self.attr("_bars_lock"); }
py::object dropped_of(py::handle self) { return self.attr("_bars_dropped"); }

// Rolls `bars` forward by `bar` in place: the oldest bar leaves and `bar` enters in one slice
// assignment, so another thread copying the list (list(bars)) gets either the window before or
// the window after, never one bar short or one twice. The bar that leaves is released only once
// the list is whole again.
void roll(py::handle bars, py::handle bar) {
    Py_ssize_t size = PySequence_Size(bars.ptr());
    if (size < 0) lt::throw_pending();
    py::list window = lt::steal_as<py::list>(
        PySequence_List(lt::steal(PySequence_GetSlice(bars.ptr(), 1, size)).ptr()));
    window.append(bar);
    if (PySequence_SetSlice(bars.ptr(), 0, size, window.ptr()) < 0) lt::throw_pending();
}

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
    py::object created = cqgcel(self).attr("CreateTimedBarsRequest")();
    py::object request = dispatch(created);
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

    // The timed-bars set CQG resolves names this request as its own.
    Request waiting(self, kBarRequests, object_key(created, request));
    subscribe_and_wait(self, "eventBarDone", "subscribe_bar", cqg_symbol, waiting,
                       [&] { cqgcel(self).attr("RequestTimedBars")(request); });
}

void unsubscribe_bar(py::object self, py::str cqg_symbol) {
    py::object timedbars = self.attr("get_timedbars_from_cqg_symbol")(cqg_symbol);
    if (!lt::truth(timedbars)) return;
    cqgcel(self).attr("RemoveTimedBars")(timedbars);
    py::object security = self.attr("gateway").attr("get_lm_security_from_cqg_symbol")(cqg_symbol);
    self.attr("eventBarDone").attr("clear")();
    lt::HostLock held(bars_lock(self));
    store_of(self).attr("pop")(security, py::none());
    dropped_of(self).attr("add")(security);
    held.release();
    trace(concat("Successfully unsubscribe timedbar for ", cqg_symbol));
}

void on_timed_bars_resolved(py::object self, py::object cqg_timed_bars, py::object error) {
    py::object done = self.attr("eventBarDone");
    // Every way out sets the event and answers the subscription that asked for this set.
    auto finish = [&] {
        set_once(done);
        answer_requests_of(self, kBarRequests, cqg_timed_bars);
    };
    if (!error.is_none()) return finish();
    py::object timedbars = dispatch(cqg_timed_bars);
    py::object count = timedbars.attr("Count");
    if (lt::equals(count, py::int_(0))) return finish();
    py::object security = security_of(self, timedbars);
    py::object existing = stored_list(store_of(self), security);
    if (!existing.is_none() && py::len(existing) != 0)
        return finish();  // the list already kept is not replaced by a later request
    // The whole window is read before it is stored: a reader never sees a list still being
    // filled, and a resolve that fails part-way leaves no truncated list that would block the
    // next resolve from building a whole one.
    py::list bars;
    py::object last = count - py::int_(1);  // the last item is the bar still forming
    py::object indexes = host_range()(last);
    for (py::handle index : indexes) bars.append(to_bar(timedbars.attr("Item")(index), security));
    lt::HostLock held(bars_lock(self));
    existing = stored_list(store_of(self), security);
    if (existing.is_none() || py::len(existing) == 0) set_item(store_of(self), security, bars);
    dropped_of(self).attr("discard")(security);
    held.release();
    finish();
}

void on_timed_bars_added(py::object self, py::object cqg_timed_bars) {
    py::object timedbars = dispatch(cqg_timed_bars);
    if (py::object(timedbars.attr("Count")) < py::int_(2)) return;
    py::object security = security_of(self, timedbars);
    lt::HostLock held(bars_lock(self));
    py::object store = store_of(self);
    if (!lt::contains(store, security) && lt::contains(dropped_of(self), security)) {
        held.release();
        return;  // on its way before the subscription ended
    }
    if (lt::assertions_enabled()) {
        py::object entry = store[security];  // a missing key is the map's KeyError
        if (entry.is_none())
            lt::raise_assertion("We should have initiated data in OnTimedBarsResolved first!");
    }
    // The newest completed bar: the one just before the bar that has just started.
    py::object recount = timedbars.attr("Count");
    py::object newest = timedbars.attr("Item")(recount - py::int_(2));
    py::object bar = to_bar(newest, security);
    py::object bars = store[security];
    // A window resolved without any completed bar: the first one to complete starts it (there is
    // nothing older to drop).
    const bool starts = py::len(bars) == 0;
    if (!starts) {
        py::object last = bars[py::int_(-1)];
        if (!(bar.attr("datetime") > last.attr("datetime"))) {
            held.release();
            return;
        }
    }
    // The line tells the bar as CQG gave it, before a reader's gap filling can change it; it is
    // printed only once the lock is let go: output can stall (a paused console, a full pipe) or
    // wait on a lock of the writer's own that a reader of bars holds, and neither may hold up
    // the readers.
    py::object line = concat("[2] OnTimedBarsAdded: ", bar);
    if (starts)
        bars.attr("append")(bar);
    else
        roll(bars, bar);
    held.release();
    lt::print_objects(line);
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

// Fills bar fields CQG left at INVALID_VALUE from the neighbouring bars, in the stored bars
// themselves: forward from the last bar that had the field, then backward for the bars before the
// first that had it. Runs under the bar lock, so no roll moves the list while it is walked.
py::object get_subscribe_bars_data(py::object self, py::object security) {
    lt::HostLock held(bars_lock(self));
    py::object bars = stored_list(store_of(self), security);
    if (bars.is_none() || py::len(bars) == 0) return py::none();
    py::object invalid = global("INVALID_VALUE");

    // Both bars are held while their fields are compared and copied: the comparisons run host code.
    auto fill_from = [&](Py_ssize_t i, Py_ssize_t from) {
        py::object bar = bars[py::int_(i)];
        py::object neighbour = bars[py::int_(from)];
        for (const char* field : kFilledFields) {
            if (!lt::equals(bar.attr(field), invalid)) continue;
            py::object value = neighbour.attr(field);
            if (!lt::equals(value, invalid)) bar.attr(field) = value;
        }
    };
    Py_ssize_t n = static_cast<Py_ssize_t>(py::len(bars));
    for (Py_ssize_t i = 1; i < n; ++i) fill_from(i, i - 1);
    n = static_cast<Py_ssize_t>(py::len(bars));
    for (Py_ssize_t i = n - 2; i >= 0; --i) fill_from(i, i + 1);

    // The fills made stay, also when the newest bar is refused. The refusal shows the bar as it
    // was checked: once the lock is let go, a roll and another reader's filling may change it.
    py::object newest = bars[py::int_(-1)];
    py::object refusal;
    for (const char* field : kFilledFields) {
        if (!lt::equals(newest.attr(field), invalid)) continue;
        refusal = concat("The latest bar is INVALID: ", newest) + py::str(".");
        break;
    }
    held.release();
    if (refusal) lt::raise(PyExc_ValueError, refusal);
    return bars;
}

}  // namespace

void init_bar_store(py::handle self) {
    self.attr("subscribe_bars_data") = py::dict();
    self.attr("_bars_lock") = global("threading").attr("RLock")();
    self.attr("_bars_dropped") = py::set();
}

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
