// Construction, the session with the CQG gateway, and CQG's connection and data-error events.
//
// Logon and logoff are serialised per bridge (the session lock, shared with account selection):
// CQG's connection statuses name no request, they tell the state of the one connection, so one
// caller at a time sends its command and waits for that state.
#include "bridge.hpp"

namespace varnex {

namespace {

const char* const kEventNames[] = {"eventGatewayIsUp",  "eventGatewayIsDown", "eventAccountIsReady",
                                   "eventOrderPlaced",  "eventQuoteDone",     "eventOrderbookDone",
                                   "eventBarDone"};

const char* const kConnectionStatusDoc =
    "CQG connection statuses:\n"
    "    csConnectionDelayed (1): Connection is delayed.\n"
    "    csConnectionDown (2): Connection is down.\n"
    "    csConnectionNotLoggedOn (4): Connected but not logged on Gateway.\n"
    "    csConnectionTrouble (3): Trouble with Gateway connection.\n"
    "    csConnectionUp (0): Connection is up.";

void init_instance(py::object self) {
    py::object event_type = global("threading").attr("Event");
    for (const char* name : kEventNames) self.attr(name) = event_type();
    init_bar_store(self);
    self.attr("account_balance") = global("AccountBalance")();
    self.attr("positions") = py::list();
    self.attr("order_id") = py::none();
    init_requests(self);
}

void init_gateway(py::object self, py::object gateway) {
    // Read before anything is stored, so a gateway without a CQG environment leaves no trace.
    py::object environment = gateway.attr("celEnvironment");
    self.attr("celEnvironment") = environment;
    self.attr("gateway") = gateway;
}

// The credentials go to CQG as given and nowhere else: not kept, not traced, and an argument
// error names only their types.
void logon(py::object self, py::str user_name, py::str password) {
    lt::HostLock serialised(session_lock(self));
    trace("Connecting to GW");
    cqgcel(self).attr("GWLogon")(user_name, password);
    trace("Waiting for GW connection...");
    py::object connected = wait_event(self.attr("eventGatewayIsUp"));
    assert_message(connected, "GW connection timeout!");
    serialised.release();
}

void logoff(py::object self) {
    lt::HostLock serialised(session_lock(self));
    trace("Logoff from GW");
    py::object account = self.attr("get_account_from_gwaccountid")(self.attr("GWAccountID"));
    py::object down = self.attr("eventGatewayIsDown");
    down.attr("clear")();
    cqgcel(self).attr("GWLogoff")();
    py::object disconnected = wait_event(down);
    // Only a session that CQG confirms closed answers no placement any more, neither one that
    // gave up waiting nor one still waiting. One that may still be live keeps them: a late
    // acknowledgement is still the bridge's own, and its fill still reaches the gateway.
    if (lt::truth(disconnected)) {
        forgo_late_answers(self, kOrderRequests);
        drop_requests(self, kLateOrders);
    }
    assert_message(disconnected, "GW disconnection timeout!");
    trace(concat("Successfully logoff account ", account.attr("GWAccountName")));
    serialised.release();
}

void on_gw_connection_status_changed(py::object self, py::object status) {
    if (lt::equals(status, constant("csConnectionUp"))) {
        trace("GW connection is UP!");
        self.attr("eventGatewayIsUp").attr("set")();
    }
    if (lt::equals(status, constant("csConnectionDown"))) {
        trace("GW connection is DOWN!");
        // A lost connection is no longer up: lowering the event makes a later Logon wait for
        // CQG's next up status instead of reporting success at once.
        self.attr("eventGatewayIsUp").attr("clear")();
        self.attr("eventGatewayIsDown").attr("set")();
    }
}

void on_data_connection_status_changed(py::object, py::object new_status) {
    lt::print_objects(concat("DataConnectionStatus=", new_status));
}

void on_data_error(py::object, py::object error, py::object /*errorDescription*/) {
    if (error.is_none()) return;
    py::object wrapped = dispatch(error);
    trace(format("OnDataError: Code: {} Description: {}", wrapped.attr("Code"),
                 wrapped.attr("Description")));
}

}  // namespace

void add_session_methods(py::dict pool) {
    pool["__init__"] = method("__init__", {}, init_instance);
    pool["Init"] = method("Init", {"gateway"}, init_gateway);
    pool["Logon"] = method("Logon", {"user_name", "password"}, logon);
    pool["Logoff"] = method("Logoff", {}, logoff);
    pool["OnDataError"] = method("OnDataError", {"cqgError", "errorDescription"}, on_data_error);
    pool["OnGWConnectionStatusChanged"] =
        method("OnGWConnectionStatusChanged", {"connectionStatus"}, on_gw_connection_status_changed,
               kConnectionStatusDoc);
    pool["OnDataConnectionStatusChanged"] =
        method("OnDataConnectionStatusChanged", {"newStatus"}, on_data_connection_status_changed,
               kConnectionStatusDoc);
}

}  // namespace varnex
