// Order placement and cancellation, and CQG's order events turned into the gateway's order
// updates and deals.
//
// Each placement waits for the "added" event of the very order it created: its request is keyed
// by that CQG order object, so an order added by another thread's placement, on the trader's own
// screen, or by an earlier placement whose answer comes late never ends its wait. A placement whose
// wait runs out stays known as the bridge's own: its late "added" event is handled like any other
// of the bridge's orders (tracked, its fill passed on), not reported as placed by someone else.
// A placement is tracked until its answer comes, an acknowledgement or a rejection, or until a
// Logoff that CQG confirms, after which no answer to it will come.
// order_id and eventOrderPlaced keep telling the last own order added, for whoever reads them.
#include "bridge.hpp"

namespace varnex {

namespace {

struct Mapping {
    const char* member;  // OrderType / Direction member
    const char* cqg;     // CQG constant name
};

const Mapping kOrderTypes[] = {{"LIMIT", "otLimit"}, {"MARKET", "otMarket"}, {"STOP", "otStop"}};
const Mapping kSides[] = {{"LONG", "osdBuy"}, {"SHORT", "osdSell"}};

// The CQG value for `value` by the first member it equals, or null when it equals none.
py::object map_member(py::handle value, const char* enumeration, const Mapping* table, size_t size) {
    py::object members = global(enumeration);
    for (size_t i = 0; i < size; ++i)
        if (lt::equals(value, members.attr(table[i].member))) return constant(table[i].cqg);
    return py::object();
}

py::object place_order(py::object self, py::object order) {

    py::object gateway = self.attr("gateway");
    py::object symbol = gateway.attr("get_cqg_symbol_from_lm_security")(order.attr("security"));
    py::object instrument = self.attr("get_instrument_from_cqg_symbol")(symbol);
    if (instrument.is_none())
        lt::raise(PyExc_ValueError, concat("cqg_symbol ", symbol) + py::str(" has not been subscribed."));

    py::object cqg_type = map_member(order.attr("order_type"), "OrderType", kOrderTypes, 3);
    if (!cqg_type)
        lt::raise(PyExc_ValueError, concat("Unsupported order type ", order.attr("order_type")));
    py::object cqg_side = map_member(order.attr("direction"), "Direction", kSides, 2);
    if (!cqg_side)
        lt::raise(PyExc_ValueError, concat("Unsupported order side ", order.attr("direction")));

    py::dict by_name;
    by_name["GWAccountID"] = self.attr("GWAccountID");
    // No test for none: an unknown account goes to CQG as it is.
    py::object account = self.attr("get_account_from_gwaccountid")(**by_name);

    py::object order_type = order.attr("order_type");
    py::object types = global("OrderType");
    py::list args;
    for (py::handle part : {py::handle(cqg_type), py::handle(instrument), py::handle(account)})
        args.append(part);
    args.append(order.attr("quantity"));
    args.append(cqg_side);
    if (lt::equals(order_type, types.attr("MARKET"))) {
    } else if (lt::equals(order_type, types.attr("LIMIT"))) {
        args.append(order.attr("price"));
    } else if (lt::equals(order_type, types.attr("STOP"))) {
        args.append(order.attr("price"));
        args.append(order.attr("stop_price"));
    } else {
        lt::raise(PyExc_ValueError, concat("Unsupported order type ", order_type));
    }
    py::object created = cqgcel(self).attr("CreateOrder")(*args);
    py::object cqg_order = dispatch(created);
    cqg_order.attr("Manual") = py::int_(0);

    // Entered before Place: CQG may report the order added before Place returns.
    Request placement(self, kOrderRequests, object_key(created, cqg_order));
    self.attr("order_id") = py::none();
    py::object in_time = send_and_wait(self.attr("eventOrderPlaced"), placement,
                                       [&] { cqg_order.attr("Place")(); });
    bool answered = placement.close(kLateOrders);
    global("AssertMessage")(in_time, concat("Order placing timeout!\n", order) + py::str(" "));

    py::object order_id = answered ? placement.answer() : py::none();
    self.attr("order_id") = py::none();
    if (order_id.is_none())
        lt::raise(PyExc_ValueError, concat("Order id can not be obtained!\n", order));
    if (!PyUnicode_CheckExact(order_id.ptr()))
        lt::raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(order_id.ptr())->tp_name);
    return order_id;
}

void cancel_order(py::object self, py::str orderid) {
    py::object cqg_order = cqgcel(self).attr("Orders").attr("ItemByGuid")(orderid);
    cqg_order.attr("Cancel")();
}

void on_order_changed(py::object self, py::object change, py::object changed_order,
                      py::object /*oldProperties*/, py::object fill, py::object error) {
    if (!error.is_none()) {
        // Nothing of the event is read or passed on, but a rejected placement is answered: it is
        // no longer tracked, so no later "added" event has to be compared with it.
        if (lt::equals(change, constant("ctAdded"))) {
            auto is_this_order = [&](py::handle key) { return names_object(key, changed_order); };
            withdraw_requests(self, kOrderRequests, is_this_order);
            withdraw_requests(self, kLateOrders, is_this_order);
        }
        return;
    }

    py::object cqg_order = dispatch(changed_order);
    py::object properties = dispatch(cqg_order.attr("Properties"));
    py::object status_item = properties(constant("opGWStatus"));
    py::object guid_item = properties(constant("opGUID"));
    py::object updated_time =
        datetime_to_second(properties(constant("opEventServerTimestamp")).attr("Value"));
    py::object avg_price = properties(constant("opAverageFillPrice")).attr("Value");
    py::object filled = properties(constant("opFilledQuantity")).attr("Value");
    py::object status = global("convert_orderstatus_cqg2lm")(status_item.attr("Value"));
    py::object order_id = guid_item.attr("Value");

    if (lt::equals(change, constant("ctAdded"))) {
        auto is_this_order = [&](py::handle key) {
            return names_object(key, changed_order) || names_object(key, cqg_order);
        };
        // Told before the placement wakes, so what it leaves behind is what it sees last.
        auto tell = [&] {
            self.attr("order_id") = order_id;
            self.attr("eventOrderPlaced").attr("set")();
        };
        // The placement waiting for this very order, or one that gave up waiting for it.
        bool own =
            answer_requests(self, kOrderRequests, is_this_order, /*all=*/false, order_id, tell) > 0 ||
            answer_requests(self, kLateOrders, is_this_order, /*all=*/false, order_id, tell) > 0;
        if (!own) {
            lt::print_objects(concat("orderid ", order_id) + py::str(" is not placed by algo"));
            return;
        }
    } else if (lt::equals(change, constant("ctChanged")) || lt::equals(change, constant("ctRemoved"))) {
        py::dict update;
        update["order_id"] = order_id;
        update["updated_time"] = updated_time;
        update["filled_avg_price"] = avg_price;
        update["filled_quantity"] = filled;
        update["status"] = status;
        self.attr("gateway").attr("process_order")(update);
    }

    if (lt::truth(fill)) {
        py::object wrapped = dispatch(fill);
        if (lt::equals(wrapped.attr("Status"), constant("fsNormal"))) {
            py::dict deal;
            py::object time = datetime_to_second(wrapped.attr("Timestamp"));
            py::object price = wrapped.attr("Price");
            py::object quantity = wrapped.attr("Quantity");
            deal["deal_id"] = py::none();  // keeps the key first; its value is read last
            deal["order_id"] = wrapped.attr("Order").attr("GUID");
            deal["updated_time"] = time;
            deal["filled_avg_price"] = price;
            deal["filled_quantity"] = quantity;
            deal["deal_id"] = wrapped.attr("Id");
            self.attr("gateway").attr("process_deal")(deal);
        }
    }
}

}  // namespace

void add_order_methods(py::dict pool) {
    pool["place_order"] = method("place_order", {"order"}, place_order);
    pool["cancel_order"] = method("cancel_order", {"orderid"}, cancel_order);
    pool["OnOrderChanged"] =
        method("OnOrderChanged", {"changeType", "cqgOrder", "oldProperties", "cqgFill", "cqgError"},
               on_order_changed);
}

}  // namespace varnex
