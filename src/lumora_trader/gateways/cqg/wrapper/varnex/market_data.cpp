// Quote and level-one order-book subscriptions, and the CQG events that feed the gateway's
// cqg_quotes and cqg_orderbooks maps.
//
// The records are frozen: every change is a changed copy made with dataclasses.replace, stored
// back into the gateway's map and, once it holds usable prices, handed to the gateway on CQG's
// event thread.
#include "bridge.hpp"

namespace varnex {

namespace {

// Quote-type text -> Quote field set to the quote's price, in the order the texts are compared.
const std::pair<const char*, const char*> kQuoteFields[] = {
    {"Last trade price", "last_price"},
    {"Best bid", "bid_price"},
    {"Best ask", "ask_price"},
    {"Day open price", "open_price"},
    {"Current day low price", "low_price"},
    {"Current day high price", "high_price"},
    {"Yesterday's settlement price", "prev_close_price"},
};

// replace(record, <price_field>=price, datetime=now()), the clock read after the price.
py::object changed_copy(py::handle record, std::initializer_list<std::pair<const char*, py::object>> fields) {
    py::dict changes;
    for (const auto& [name, value] : fields) changes[name] = value;
    changes["datetime"] = now();
    return global("replace")(record, **changes);
}

// A new record of `kind` for `security`: its exchange, then the clock.
py::object new_record(const char* kind, py::handle security) {
    using namespace pybind11::literals;
    py::object exchange = security.attr("exchange");
    py::object stamp = now();
    return global(kind)("security"_a = security, "exchange"_a = exchange, "datetime"_a = stamp);
}

bool is_nonzero(py::handle record, const char* field) {
    return lt::differs(record.attr(field), py::int_(0));
}

// ---- quotes ---------------------------------------------------------------------------------

// CQG names the resolved instrument by the symbol it was asked for: the request's key.
void subscribe_quote(py::object self, py::str cqg_symbol) {
    Request request(self, kQuoteRequests, cqg_symbol);
    subscribe_and_wait(self, "eventQuoteDone", "subscribe_quote", cqg_symbol, request,
                       [&] { cqgcel(self).attr("NewInstrument")(cqg_symbol); });
}

// Every subscription of `symbol` waiting is set up by this resolution (or told of its error).
void answer_quote_requests(py::handle self, py::handle symbol) {
    answer_requests(self, kQuoteRequests, [&](py::handle key) { return lt::equals(key, symbol); },
                    /*all=*/true, py::none());
}

void unsubscribe_quote(py::object self, py::str cqg_symbol) {
    py::object instrument = self.attr("get_instrument_from_cqg_symbol")(cqg_symbol);
    if (lt::truth(instrument)) {
        cqgcel(self).attr("RemoveInstrument")(instrument);
        self.attr("eventQuoteDone").attr("clear")();
        trace(concat("Successfully unsubscribe quote for ", cqg_symbol));
    }
}

void on_instrument_resolved(py::object self, py::object symbol, py::object instrument,
                            py::object error) {
    py::object done = self.attr("eventQuoteDone");
    if (!error.is_none()) {
        set_once(done);
        answer_quote_requests(self, symbol);
        return;
    }
    py::object wrapped = dispatch(instrument);
    wrapped.attr("DataSubscriptionLevel") = constant("dsQuotesAndBBA");
    set_once(done);
    answer_quote_requests(self, symbol);
}

void on_instrument_changed(py::object self, py::object cqg_instrument, py::object cqg_quotes,
                           py::object /*cqgInstrumentProperties*/) {
    py::object instrument = dispatch(cqg_instrument);
    py::object quotes = dispatch(cqg_quotes);
    for (py::handle cqg_quote : quotes) {
        if (!lt::truth(cqg_quote.attr("IsValid"))) continue;
        py::object symbol = last_dot_part(instrument.attr("FullName"));
        py::object gateway = self.attr("gateway");
        py::object security = gateway.attr("get_lm_security_from_cqg_symbol")(symbol);
        if (security.is_none()) continue;

        py::object quote = get_item(gateway.attr("cqg_quotes"), security);
        if (quote.is_none())
            quote = new_record("Quote", security);
        else
            quote = get_item(self.attr("gateway").attr("cqg_quotes"), security);

        for (const auto& [text, field] : kQuoteFields) {
            py::object type_text = global("QuoteType2String")(cqg_quote.attr("Type"));
            if (lt::equals(type_text, py::str(text))) {
                quote = changed_copy(quote, {{field, cqg_quote.attr("price")}});
                break;
            }
        }

        gateway = self.attr("gateway");
        set_item(gateway.attr("cqg_quotes"), security, quote);
        // A quote is usable once it has a last price, or both sides of the market.
        if (is_nonzero(quote, "last_price") ||
            (is_nonzero(quote, "bid_price") && is_nonzero(quote, "ask_price")))
            self.attr("gateway").attr("process_quote")(quote);
    }
}

// ---- order books ------------------------------------------------------------------------------

void subscribe_orderbook(py::object self, py::str cqg_symbol) {
    py::object created = cqgcel(self).attr("CreateTicksRequest")();
    py::object request = dispatch(created);
    request.attr("Symbol") = cqg_symbol;
    request.attr("Type") = constant("trtCurrentNotify");
    request.attr("TickFilter") = constant("tfAll");
    request.attr("SessionsFilter") = py::int_(31);
    request.attr("Limit") = py::int_(10);
    trace(format("Limit: {}", request.attr("Limit")));
    // The ticks set CQG resolves names this request as its own.
    Request waiting(self, kOrderbookRequests, object_key(created, request));
    subscribe_and_wait(self, "eventOrderbookDone", "subscribe_orderbook", cqg_symbol, waiting,
                       [&] { cqgcel(self).attr("RequestTicks")(request); });
}

void unsubscribe_orderbook(py::object self, py::str cqg_symbol) {
    py::object ticks = self.attr("get_ticks_from_cqg_symbol")(cqg_symbol);
    if (lt::truth(ticks)) {
        cqgcel(self).attr("RemoveTicks")(ticks);
        self.attr("eventOrderbookDone").attr("clear")();
        trace(concat("Successfully unsubscribe orderbook for ", cqg_symbol));
    }
}

void on_ticks_resolved(py::object self, py::object ticks, py::object /*cqgError*/) {
    // Resolved with or without an error: either way the subscriber stops waiting.
    set_once(self.attr("eventOrderbookDone"));
    answer_requests_of(self, kOrderbookRequests, ticks);
}

void on_ticks_added(py::object self, py::object cqg_ticks, py::object added) {
    py::object ticks = dispatch(cqg_ticks);
    // The newest `added` ticks, oldest first; the range is fixed before the first tick is handled.
    py::object count = ticks.attr("Count");
    py::object first = count - added;
    py::object indexes = host_range()(first, count);
    for (py::handle index : indexes) {
        py::object tick = ticks.attr("Item")(index);
        py::object symbol = ticks.attr("Request").attr("Symbol");
        py::object security = self.attr("gateway").attr("get_lm_security_from_cqg_symbol")(symbol);

        py::object book = get_item(self.attr("gateway").attr("cqg_orderbooks"), security);
        if (book.is_none()) book = new_record("OrderBook", security);

        if (lt::equals(global("TickType2String")(tick.attr("PriceType")), py::str("Ask price"))) {
            py::object volume = tick.attr("Volume");
            py::object price = tick.attr("Price");
            book = changed_copy(book, {{"ask_volume_1", volume}, {"ask_price_1", price}});
        } else if (lt::equals(global("TickType2String")(tick.attr("PriceType")), py::str("Bid price"))) {
            py::object volume = tick.attr("Volume");
            py::object price = tick.attr("Price");
            book = changed_copy(book, {{"bid_volume_1", volume}, {"bid_price_1", price}});
        }

        set_item(self.attr("gateway").attr("cqg_orderbooks"), security, book);
        // Published only while both sides carry a price and a size.
        if (is_nonzero(book, "bid_price_1") && is_nonzero(book, "ask_price_1") &&
            is_nonzero(book, "bid_volume_1") && is_nonzero(book, "ask_volume_1"))
            self.attr("gateway").attr("process_orderbook")(book);
    }
}

}  // namespace

void add_market_data_methods(py::dict pool) {
    pool["subscribe_quote"] = method("subscribe_quote", {"cqg_symbol"}, subscribe_quote);
    pool["unsubscribe_quote"] = method("unsubscribe_quote", {"cqg_symbol"}, unsubscribe_quote);
    pool["subscribe_orderbook"] = method("subscribe_orderbook", {"cqg_symbol"}, subscribe_orderbook);
    pool["unsubscribe_orderbook"] =
        method("unsubscribe_orderbook", {"cqg_symbol"}, unsubscribe_orderbook);
    pool["OnInstrumentResolved"] = method("OnInstrumentResolved",
                                          {"symbol", "cqgInstrument", "cqgError"}, on_instrument_resolved);
    pool["OnInstrumentChanged"] =
        method("OnInstrumentChanged", {"cqgInstrument", "cqgQuotes", "cqgInstrumentProperties"},
               on_instrument_changed);
    pool["OnTicksResolved"] = method("OnTicksResolved", {"cqgTicks", "cqgError"}, on_ticks_resolved);
    pool["OnTicksAdded"] = method("OnTicksAdded", {"cqgTicks", "addedTicksCount"}, on_ticks_added);
    pool["OnTicksRemoved"] = method("OnTicksRemoved", {"cqgTicks", "removedTickIndex"}, ignore_event);
}

}  // namespace varnex
