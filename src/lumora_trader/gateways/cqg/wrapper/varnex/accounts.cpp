// Account selection, the balance and position snapshots the gateway reads, and CQG's account
// events (reported as progress only).
//
// Both refreshes run under the module-wide lock. Each builds its snapshot completely before it
// replaces the one the gateway sees, so a reader that takes no lock never meets an empty or
// half-filled balance or position list, and a refresh that fails leaves the last good snapshot.
#include "bridge.hpp"

namespace varnex {

namespace {

// Holds the module's host lock for a scope. The host lock's acquire hands the GIL over while it
// blocks.
class ModuleLock {
public:
    ModuleLock() : lock_(global("lock")) { lock_.attr("acquire")(); }
    ~ModuleLock() {
        // Released on every way out; an error raised while releasing cannot be reported from here.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* result = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (result)
            Py_DECREF(result);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(type, value, tb);
    }
    ModuleLock(const ModuleLock&) = delete;
    ModuleLock& operator=(const ModuleLock&) = delete;

private:
    py::object lock_;
};

py::object find_account(py::handle self, py::handle id) {
    return self.attr("get_account_from_gwaccountid")(id);
}

[[noreturn]] void raise_not_found(py::handle id) {
    raise_error(PyExc_ValueError, concat("GWAccountID ", id) + py::str(" can not be found!"));
}

py::object subscribe_account_and_positions(const std::vector<py::object>& a) {
    py::handle self = a[0];
    py::int_ id = lt::arg_int(a[1], "GWAccountID");
    cqgcel(self).attr("AccountSubscriptionLevel") = constant("aslNone");
    global("time").attr("sleep")(2);
    cqgcel(self).attr("AccountSubscriptionLevel") = constant("aslAccountUpdatesAndOrders");
    trace("Waiting for accounts coming...");
    py::object ready = wait_event(self.attr("eventAccountIsReady"));
    assert_message(ready, "Accounts coming timeout!");
    trace(concat("Select account ", id) + py::str(", subscribe to open positions."));
    self.attr("GWAccountID") = id;
    py::object account = find_account(self, id);
    if (account.is_none()) raise_not_found(id);
    account.attr("AutoSubscribeInstruments") = py::bool_(true);
    account.attr("PositionSubcriptionLevel") = constant("pslSnapshotAndUpdates");
    self.attr("update_account_balance")();
    self.attr("update_positions")();
    return py::none();
}

py::object unsubscribe_account_and_positions(const std::vector<py::object>& a) {
    py::handle self = a[0];
    py::int_ id = lt::arg_int(a[1], "GWAccountID");
    cqgcel(self).attr("AccountSubscriptionLevel") = constant("aslNone");
    py::object account = find_account(self, id);
    if (account.is_none()) raise_not_found(id);
    account.attr("AutoSubscribeInstruments") = py::bool_(false);
    account.attr("PositionSubcriptionLevel") = constant("pslNoPositions");
    trace(concat("Unsubscribe account ", id) + py::str("."));
    return py::none();
}

py::object update_account_balance(const std::vector<py::object>& a) {
    py::handle self = a[0];
    ModuleLock held;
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
        lt::print_objects(py::str(when) + py::str(": ") + py::str(e.value()));
    }
    return py::none();
}

py::object update_positions(const std::vector<py::object>& a) {
    py::handle self = a[0];
    ModuleLock held;
    py::list positions;
    py::object account = find_account(self, self.attr("GWAccountID"));
    py::object count = account.attr("Positions").attr("Count");
    py::object indexes = py::module_::import("builtins").attr("range")(count);
    for (py::handle n : indexes) {
        py::object position = account.attr("Positions").attr("ItemByIndex")(n);
        if (!truthy(position.attr("Quantity"))) continue;
        py::object symbol = last_dot_part(position.attr("InstrumentName"));
        py::object security = self.attr("gateway").attr("get_lm_security_from_cqg_symbol")(symbol);
        if (security.is_none()) continue;
        py::object direction;
        if (equals(position.attr("Side"), constant("osdBuy")))
            direction = global("Direction").attr("LONG");
        else if (equals(position.attr("Side"), constant("osdSell")))
            direction = global("Direction").attr("SHORT");
        else
            raise_error(PyExc_ValueError, concat("Return CQG Position Side ", position.attr("Side")) +
                                              py::str(" is invalid!"));
        py::dict fields;
        fields["security"] = security;
        fields["direction"] = direction;
        fields["holding_price"] = position.attr("AveragePrice");
        fields["quantity"] = steal(PyNumber_Absolute(position.attr("Quantity").ptr()));
        fields["update_time"] = now();
        positions.append(global("PositionData")(**fields));
    }
    self.attr("positions") = positions;
    return py::none();
}

py::object on_account_changed(const std::vector<py::object>& a) {
    py::handle self = a[0], change = a[1];
    auto report = [&](const char* what) {
        py::object account = dispatch(a[2]);
        py::object position = dispatch(a[3]);
        trace(format(what, account.attr("GWAccountName"), position.attr("InstrumentName"),
                     position.attr("AveragePrice"), position.attr("Quantity"), position.attr("OTE"),
                     position.attr("ProfitLoss")));
    };
    if (equals(change, constant("actPositionAdded")))
        report("OnAccountChanged - open position is added for {} account - instrument: {} "
               "average price: {} quantity: {} OTE: {} PL: {}");
    if (equals(change, constant("actPositionChanged")))
        report("OnAccountChanged - open position is changed for {} account - instrument: {} "
               "average price: {} quantity: {} OTE: {} PL: {}");
    if (equals(change, constant("actAccountsReloaded"))) {
        trace("OnAccountChanged - Accounts are ready!");
        self.attr("eventAccountIsReady").attr("set")();
    }
    return py::none();
}

}  // namespace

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
