// Finding CQG's live objects again by symbol text or account id, and CQG's enumeration texts.
#include "bridge.hpp"

#include <initializer_list>
#include <utility>

namespace varnex {

namespace {

// CQG names instruments by longer texts than the symbols the bridge asks for ("F.US.EPZ6" for
// "EP"), so a set is found by containment, and the first in CQG's order wins.
template <class Text>
py::object first_containing(py::handle collection, py::handle symbol, Text tested_text) {
    for (py::handle item : collection) {
        py::object text = tested_text(item);
        // PySequence_Contains gives 1, 0 or -1 with a host error set. For string texts it is a
        // substring test, so a symbol matches every name that contains it, and the first such set
        // in CQG's order is returned. A negative result raises that pending error instead of
        // counting as a match.
        int found = PySequence_Contains(text.ptr(), symbol.ptr());
        if (found < 0) lt::throw_pending();
        if (found) return py::reinterpret_borrow<py::object>(item);
    }
    // None means nothing matched, or the collection was empty. The unsubscribe methods then do
    // nothing, and place_order raises.
    return py::none();
}

// Ticks and timed-bar sets are matched by the Symbol on the request that created them, which for
// ticks is the text that subscribe_orderbook stored on its request, not by an instrument name.
py::object request_symbol(py::handle item) { return item.attr("Request").attr("Symbol"); }

using TextTable = std::initializer_list<std::pair<const char*, const char*>>;

// Built afresh at each call from the constants' current values; a later row wins when two
// names carry one value. An unknown value is the mapping's own KeyError.
py::object text_of(const TextTable& table, py::handle value) {
    py::dict texts;
    for (const auto& [name, text] : table) texts[constant(name)] = py::str(text);
    return get_item(texts, value);
}

// These texts are what on_instrument_changed compares against its own table. A quote type whose
// value equals qtTrade reads as "Last trade price" and sets last_price, so rewording a text here
// stops that quote type from setting its field there.
const TextTable kQuoteTypes = {
    {"qtAsk", "Best ask"},
    {"qtBid", "Best bid"},
    {"qtCohUndAsk", "Coherent underlying price for the best ask"},
    {"qtCohUndBid", "Coherent underlying price for the best bid"},
    {"qtDayHigh", "Current day high price"},
    {"qtDayLow", "Current day low price"},
    {"qtDayOpen", "Day open price"},
    {"qtImpliedAsk", "Implied best ask"},
    {"qtImpliedBid", "Implied best bid"},
    {"qtIndicativeOpen", "Indicative open"},
    {"qtMarker", "Marker price"},
    {"qtOutrightAsk", "Outright best ask"},
    {"qtOutrightBid", "Outright best bid"},
    {"qtSettlement", "Settlement price"},
    {"qtTodayMarker", "Marker price"},
    {"qtTrade", "Last trade price"},
    {"qtYesterdaySettlement", "Yesterday's settlement price"},
};

// on_ticks_added reads only the ask and bid texts. Settlement and trade ticks still get a text,
// but they leave the order book unchanged.
const TextTable kTickTypes = {
    {"tptAsk", "Ask price"},
    {"tptBid", "Bid price"},
    {"tptSettlement", "Settlement price"},
    {"tptTrade", "Trade price"},
};

// One row of the status table: every CQG constant named in cqg_names maps to the OrderStatus
// member named by member.
struct StatusStep {
    std::initializer_list<const char*> cqg_names;
    const char* member;
};

// The in-flight statuses map to UNKNOWN rather than raising. Both osFilled and osBusted give
// OrderStatus.FILLED.
const std::initializer_list<StatusStep> kOrderStatuses = {
    {{"osActiveAt", "osContingent", "osInCancel", "osInClient", "osInModify", "osInTransit",
      "osNotSent", "osParked"},
     "UNKNOWN"},
    {{"osInOrderBook"}, "SUBMITTED"},
    {{"osFilled", "osBusted"}, "FILLED"},
    {{"osCanceled"}, "CANCELLED"},
    {{"osRejectFCM", "osRejectGW", "osDisconnected", "osExpired", "osInTransitTimeout"}, "FAILED"},
};


// Instruments are matched by FullName. A symbol that was never subscribed gives None.
py::object get_instrument_from_cqg_symbol(py::object self, py::str cqg_symbol) {
    return first_containing(cqgcel(self).attr("Instruments"), cqg_symbol,
                            [](py::handle item) { return item.attr("FullName"); });
}

py::object get_ticks_from_cqg_symbol(py::object self, py::str cqg_symbol) {
    return first_containing(cqgcel(self).attr("AllTicks"), cqg_symbol, request_symbol);
}

py::object get_timedbars_from_cqg_symbol(py::object self, py::str cqg_symbol) {
    return first_containing(cqgcel(self).attr("AllTimedBars"), cqg_symbol, request_symbol);
}

py::object get_account_from_gwaccountid(py::object self, py::int_ wanted) {
    py::object accounts = dispatch(cqgcel(self).attr("Accounts"));
    for (py::handle account : accounts) {
        // Every account visited is traced, including those before the match, so the trace shows
        // each id that was compared.
        trace(format("GW Account id: {} name: {}", account.attr("GWAccountID"),
                     account.attr("GWAccountName")));
        // The first equal id returns at once. Later accounts with the same id are neither traced
        // nor returned.
        if (lt::equals(account.attr("GWAccountID"), wanted)) {
            trace(format("[Found] GW Account id: {} name: {}", account.attr("GWAccountID"),
                         account.attr("GWAccountName")));
            return py::reinterpret_borrow<py::object>(account);
        }
    }
    // place_order passes this None on to CreateOrder unchanged.
    return py::none();
}

py::object quote_type_to_string(py::object quote_type) { return text_of(kQuoteTypes, quote_type); }

py::object tick_type_to_string(py::object tick_type) { return text_of(kTickTypes, tick_type); }

py::object convert_orderstatus_cqg2lm(py::object status) {
    // Compared one name at a time in table order; the first equal one decides and no later
    // constant is read.
    for (const StatusStep& step : kOrderStatuses) {
        for (const char* name : step.cqg_names) {
            // OrderStatus is read from the module at each call, so rebinding it there changes the
            // result.
            if (lt::equals(status, constant(name))) return global("OrderStatus").attr(step.member);
        }
    }
    // No row matched. on_order_changed computes the status before it checks the change type, so
    // this error leaves OnOrderChanged before any update or deal is sent, even for an added event.
    lt::raise(PyExc_ValueError, concat("Order status ", status) +
                                    py::str(" is not valid to be handled by lumora_trader."));
}

}  // namespace

// Every name put into this pool must also appear in the module's class order, or loading the
// module raises.
void add_lookup_methods(py::dict pool) {
    pool["get_instrument_from_cqg_symbol"] =
        method("get_instrument_from_cqg_symbol", {"cqg_symbol"}, get_instrument_from_cqg_symbol);
    pool["get_timedbars_from_cqg_symbol"] =
        method("get_timedbars_from_cqg_symbol", {"cqg_symbol"}, get_timedbars_from_cqg_symbol);
    pool["get_ticks_from_cqg_symbol"] =
        method("get_ticks_from_cqg_symbol", {"cqg_symbol"}, get_ticks_from_cqg_symbol);
    // The argument name must stay GWAccountID, because place_order passes it by keyword under that
    // name.
    pool["get_account_from_gwaccountid"] =
        method("get_account_from_gwaccountid", {"GWAccountID"}, get_account_from_gwaccountid);
}

// These are module functions, not methods. market_data and orders look them up through global() at
// each event, by these exact names.
void add_lookup_functions(py::module_ m) {
    lt::def(m, "QuoteType2String", {"quoteType"}, quote_type_to_string,
            "The text of a CQG quote type.");
    lt::def(m, "TickType2String", {"tickType"}, tick_type_to_string,
            "The text of a CQG tick price type.");
    lt::def(m, "convert_orderstatus_cqg2lm", {"status"}, convert_orderstatus_cqg2lm,
            "The framework's OrderStatus for a CQG order status.");
}

}  // namespace varnex
