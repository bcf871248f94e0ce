// Account selection, the balance and position snapshots the gateway reads, and CQG's account
// events (reported as progress only).
//
// A selection and an unselection are serialised per bridge (the session lock): CQG's account
// events name no request, so two selections at once would toggle one subscription level and
// share one answer.
//
// Both refreshes run under the module-wide lock. Each builds its snapshot completely before it
// replaces the one the gateway sees, so a reader that takes no lock never meets an empty or
// half-filled balance or position list, and a refresh that fails leaves the last good snapshot.
#include "bridge.hpp"

namespace varnex {

namespace {

// The bridge's own get_account_from_gwaccountid does the lookup; None means no account has that
// id.
py::object find_account(py::handle self, py::handle id) {
    return self.attr("get_account_from_gwaccountid")(id);
}

// The message reads like "GWAccountID 7 can not be found!".
[[noreturn]] void raise_not_found(py::handle id) {
    lt::raise(PyExc_ValueError, concat("GWAccountID ", id) + py::str(" can not be found!"));
}

// Setting the level to aslNone, pausing and then asking for account updates makes CQG reload its
// accounts; OnAccountChanged sets eventAccountIsReady on actAccountsReloaded, which the wait below
// depends on.
void subscribe_account_and_positions(py::object self, py::int_ id) {
    lt::HostLock serialised(session_lock(self));
    cqgcel(self).attr("AccountSubscriptionLevel") = constant("aslNone");
    // The two-second pause is taken while the session lock is held, so another selection waits
    // behind it.
    global("time").attr("sleep")(2);
    cqgcel(self).attr("AccountSubscriptionLevel") = constant("aslAccountUpdatesAndOrders");
    trace("Waiting for accounts coming...");
    py::object ready = wait_event(self.attr("eventAccountIsReady"));
    // A falsy result from the wait stops the selection with the time-out message.
    assert_message(ready, "Accounts coming timeout!");
    trace(concat("Select account ", id) + py::str(", subscribe to open positions."));
    // GWAccountID is stored before the lookup because both refreshes read it; it stays stored even
    // when the account is then not found.
    self.attr("GWAccountID") = id;
    py::object account = find_account(self, id);
    if (account.is_none()) raise_not_found(id);
    account.attr("AutoSubscribeInstruments") = py::bool_(true);
    account.attr("PositionSubcriptionLevel") = constant("pslSnapshotAndUpdates");
    // The balance is refreshed before the positions, each taking the module-wide lock inside the
    // session lock.
    self.attr("update_account_balance")();
    self.attr("update_positions")();
    serialised.release();
}

// Unselection waits for no event: the session-wide level is dropped first, then the account's own
// instrument and position subscriptions.
void unsubscribe_account_and_positions(py::object self, py::int_ id) {
    lt::HostLock serialised(session_lock(self));
    cqgcel(self).attr("AccountSubscriptionLevel") = constant("aslNone");
    py::object account = find_account(self, id);
    if (account.is_none()) raise_not_found(id);
    account.attr("AutoSubscribeInstruments") = py::bool_(false);
    account.attr("PositionSubcriptionLevel") = constant("pslNoPositions");
    trace(concat("Unsubscribe account ", id) + py::str("."));
    serialised.release();
}

// A fresh AccountBalance is filled and assigned only at the end, so a failing read leaves
// account_balance as it was.
void update_account_balance(py::object self) {
    lt::HostLock held(global("lock"));
    try {
        py::object account = find_account(self, self.attr("GWAccountID"));
        py::object balance = global("AccountBalance")();
        py::object cash = account.attr("Summary").attr("Balance")(0);
        py::object collaterals = account.attr("Summary").attr("Collaterals")(1);
        py::object available = cash - collaterals;
        py::object nlv = account.attr("Summary").attr("NLV")(0);
        py::object margin = account.attr("Summary").attr("MaintenanceMargin")(1);
        py::object realized = account.attr("Summary").attr("ProfitLoss")(0);
        py::object unrealized = account.attr("Summary").attr("UPL")(0);
        balance.attr("cash") = cash;
        balance.attr("cash_by_currency") = py::none();
        balance.attr("available_cash") = available;
        balance.attr("max_power_short") = py::none();
        balance.attr("net_cash_power") = nlv;
        balance.attr("maintenance_margin") = margin;
        balance.attr("realized_pnl") = realized;
        balance.attr("unrealized_pnl") = unrealized;
        self.attr("account_balance") = balance;
    } catch (py::error_already_set& e) {
        // A failed refresh is reported and the bridge goes on with the balance it had.
        if (!e.matches(PyExc_Exception)) throw;
        py::object when = now();
        // The report reads "<current time>: <error text>".
        lt::print_objects(py::str(when) + py::str(": ") + py::str(e.value()));
    }
    held.release();
}

// There is no catch here: an error inside the loop is thrown to the caller and positions keeps its
// last list.
void update_positions(py::object self) {
    lt::HostLock held(global("lock"));
    py::list positions;
    py::object account = find_account(self, self.attr("GWAccountID"));
    py::object count = account.attr("Positions").attr("Count");
    py::object indexes = host_range()(count);
    for (py::handle n : indexes) {
        py::object position = account.attr("Positions").attr("ItemByIndex")(n);
        // Positions with zero quantity, and those whose symbol the gateway cannot map, are left
        // out.
        if (!lt::truth(position.attr("Quantity"))) continue;
        py::object symbol = last_dot_part(position.attr("InstrumentName"));
        py::object security = self.attr("gateway").attr("get_lm_security_from_cqg_symbol")(symbol);
        if (security.is_none()) continue;
        py::object direction;
        if (lt::equals(position.attr("Side"), constant("osdBuy")))
            direction = global("Direction").attr("LONG");
        else if (lt::equals(position.attr("Side"), constant("osdSell")))
            direction = global("Direction").attr("SHORT");
        else
            lt::raise(PyExc_ValueError, concat("Return CQG Position Side ", position.attr("Side")) +
                                            py::str(" is invalid!"));
        py::dict fields;
        fields["security"] = security;
        fields["direction"] = direction;
        fields["holding_price"] = position.attr("AveragePrice");
        // The quantity is stored as its absolute value while the side gives the direction: -3
        // becomes 3.
        fields["quantity"] = lt::steal(PyNumber_Absolute(position.attr("Quantity").ptr()));
        fields["update_time"] = now();
        positions.append(global("PositionData")(**fields));
    }
    self.attr("positions") = positions;
    held.release();
}

// Only three kinds of change are acted on; any other is ignored. Position events are only traced.
void on_account_changed(py::object self, py::object change, py::object cqg_account,
                        py::object cqg_position) {
    auto report = [&](const char* what) {
        // The account and position objects are looked up only when a position event is reported.
        py::object account = dispatch(cqg_account);
        py::object position = dispatch(cqg_position);
        trace(format(what, account.attr("GWAccountName"), position.attr("InstrumentName"),
                     position.attr("AveragePrice"), position.attr("Quantity"), position.attr("OTE"),
                     position.attr("ProfitLoss")));
    };
    if (lt::equals(change, constant("actPositionAdded")))
        report("OnAccountChanged - open position is added for {} account - instrument: {} "
               "average price: {} quantity: {} OTE: {} PL: {}");
    if (lt::equals(change, constant("actPositionChanged")))
        report("OnAccountChanged - open position is changed for {} account - instrument: {} "
               "average price: {} quantity: {} OTE: {} PL: {}");
    if (lt::equals(change, constant("actAccountsReloaded"))) {
        trace("OnAccountChanged - Accounts are ready!");
        // This releases a selection waiting in subscribe_account_and_positions.
        self.attr("eventAccountIsReady").attr("set")();
    }
}

}  // namespace

// The bridge's methods go into pool under these names, with the listed names as the host-side
// parameters.
void add_account_methods(py::dict pool) {
    pool["subscribe_account_and_positions"] = method(
        "subscribe_account_and_positions", {"GWAccountID"}, subscribe_account_and_positions);
    pool["unsubscribe_account_and_positions"] = method(
        "unsubscribe_account_and_positions", {"GWAccountID"}, unsubscribe_account_and_positions);
    pool["update_account_balance"] = method("update_account_balance", {}, update_account_balance);
    pool["update_positions"] = method("update_positions", {}, update_positions);
    pool["OnAccountChanged"] =
        method("OnAccountChanged", {"change", "cqgAccount", "cqgPosition"}, on_account_changed);
}

}  // namespace varnex
