"""A simulated CQG Integrated Client API root object (`cqgCEL`) for machines without CQG.

It offers the members the bridge uses, by CQG's names: logon and logoff, instruments and their
quotes, ticks and timed-bar requests with their collections, accounts with summary and positions,
orders (create, place, cancel, properties) and fills. Every command is answered the way CQG does:
later, by an event delivered to the attached sink on the simulator's own thread.

Events go through one first-in first-out queue and are delivered strictly in the order they were
produced. Each command's answer can be shaped with `reply(command, ...)`: a delay, an error, an
answer for another symbol, or no answer at all. An answer to `NewInstrument`, `RequestTicks`,
`RequestTimedBars` or `Place` can also be held back (`hold=True`) until the test lets it go with
`release(command)`, so it arrives late, after happenings produced later: another caller's answer,
an order added on the trader's screen, or the answer to a retry. `wait_held(command, n)` waits until
n answers of a command are held, that is until that many commands were sent. An exception raised by an event method is recorded
in `event_errors` (and written to standard error); it never stops the event thread.

CQG's enumeration values are read by name from `win32com.client.constants` when they are needed,
so a test that rebinds a name changes what the simulator sends too.

Commands and the events that answer them:

| command | answer |
|---|---|
| `GWLogon(user, password)` | gateway status `csConnectionUp`, data status `csConnectionUp`; with an error (or wrong credentials when `credentials` is set): `OnDataError`, then gateway status `csConnectionNotLoggedOn` |
| `GWLogoff()` | gateway status `csConnectionDown`, data status `csConnectionDown` |
| `NewInstrument(symbol)` | `OnInstrumentResolved(symbol, instrument, None)` (the instrument joins `Instruments`); with an error `OnInstrumentResolved(symbol, None, error)` |
| `RequestTicks(request)` | `OnTicksResolved(ticks, None)` (the set joins `AllTicks`); with an error `OnTicksResolved(ticks, error)` |
| `RequestTimedBars(request)` | `OnTimedBarsResolved(bars, None)` (the set joins `AllTimedBars`); with an error `OnTimedBarsResolved(bars, error)` |
| `AccountSubscriptionLevel = aslAccountUpdatesAndOrders` | `OnAccountChanged(actAccountsReloaded, None, None)` |
| `account.PositionSubcriptionLevel = pslSnapshotAndUpdates` | `OnAccountChanged(actPositionAdded, account, position)` per open position |
| `order.Place()` | `OnOrderChanged(ctAdded, ...)` then `OnOrderChanged(ctChanged, ...)` in the book (and a fill when `auto_fill`); with an error `OnOrderChanged(ctAdded, order, None, None, error)` |
| `order.Cancel()` | `OnOrderChanged(ctChanged, ...)` with status `osCanceled`; with an error the same event carrying the error |

Market data and other happenings are pushed by the test or demo: `push_quotes`, `push_ticks`,
`remove_tick`, `push_bar`, `update_bar`, `remove_bar`, `fill`, `change_order`, `add_external_order`,
`change_position`, `gateway_status`, `data_status`, `data_error`, or any event with `emit`.
"""
import collections
import contextlib
import itertools
import sys
import threading
import time
import traceback
from dataclasses import dataclass
from datetime import datetime, timedelta
from typing import Any, Optional

import win32com.client


def C(name):
    """CQG's value for an enumeration name, read afresh."""
    return getattr(win32com.client.constants, name)


def _value(name_or_value):
    return C(name_or_value) if isinstance(name_or_value, str) else name_or_value


EVENTS = {
    # event name -> CQG's argument names, in CQG's order
    "OnDataError": ("cqgError", "errorDescription"),
    "OnInstrumentResolved": ("symbol", "cqgInstrument", "cqgError"),
    "OnInstrumentChanged": ("cqgInstrument", "cqgQuotes", "cqgInstrumentProperties"),
    "OnTicksResolved": ("cqgTicks", "cqgError"),
    "OnTicksAdded": ("cqgTicks", "addedTicksCount"),
    "OnTicksRemoved": ("cqgTicks", "removedTickIndex"),
    "OnTimedBarsResolved": ("cqgTimedBars", "cqgError"),
    "OnTimedBarsAdded": ("cqgTimedBars",),
    "OnTimedBarsUpdated": ("cqgTimedBars", "index"),
    "OnTimedBarsRemoved": ("cqgTimedBars", "index"),
    "OnAccountChanged": ("change", "cqgAccount", "cqgPosition"),
    "OnOrderChanged": ("changeType", "cqgOrder", "oldProperties", "cqgFill", "cqgError"),
    "OnGWConnectionStatusChanged": ("connectionStatus",),
    "OnDataConnectionStatusChanged": ("newStatus",),
}

COMMANDS = ("GWLogon", "GWLogoff", "NewInstrument", "RequestTicks", "RequestTimedBars",
            "AccountSubscriptionLevel", "PositionSubcriptionLevel", "Place", "Cancel")


class SimComError(Exception):
    """What a failing automation call raises here (CQG's own automation error elsewhere)."""


class AutomationObject:
    """Base of the simulated objects. Like a late-bound automation object it is always true, and
    member names are matched without regard to case (`quote.price` reads `Price`)."""

    def __bool__(self):
        return True

    def __getattr__(self, name):
        wanted = name.lower()
        for real in list(vars(self)) + [n for k in type(self).__mro__ for n in vars(k)]:
            if real.lower() == wanted and real != name and not real.startswith("_"):
                return getattr(self, real)
        raise AttributeError(f"{type(self).__name__} has no member {name!r}")


class Collection(AutomationObject):
    """A CQG collection: iterable in its order, `Count`, `Item(i)` / `ItemByIndex(i)` from 0."""

    def __init__(self, items=()):
        self._items = list(items)
        self._lock = threading.Lock()

    def __iter__(self):
        with self._lock:
            return iter(list(self._items))

    @property
    def Count(self):
        with self._lock:
            return len(self._items)

    def Item(self, index):
        with self._lock:
            return self._items[index]

    ItemByIndex = Item

    def _add(self, item):
        with self._lock:
            self._items.append(item)

    def _remove(self, item):
        with self._lock:
            for i, x in enumerate(self._items):
                if x is item:
                    del self._items[i]
                    return True
            return False

    def _list(self):
        with self._lock:
            return list(self._items)


class RecordingObject(AutomationObject):
    """An object whose property assignments are kept in order in `assignments` (name, value)."""

    def __init__(self):
        object.__setattr__(self, "assignments", [])

    def __setattr__(self, name, value):
        if not name.startswith("_") and name != "assignments":
            self.assignments.append((name, value))
        object.__setattr__(self, name, value)


class SimError(AutomationObject):
    def __init__(self, Code=1, Description="simulated CQG error"):
        self.Code = Code
        self.Description = Description

    def __repr__(self):
        return f"SimError(Code={self.Code!r}, Description={self.Description!r})"


# ---- instruments and quotes ---------------------------------------------------------------------

class SimInstrument(RecordingObject):
    def __init__(self, symbol, full_name):
        super().__init__()
        self._symbol = symbol
        object.__setattr__(self, "FullName", full_name)
        object.__setattr__(self, "DataSubscriptionLevel", C("dsNone"))

    def __repr__(self):
        return f"SimInstrument({self.FullName!r})"


class SimQuote(AutomationObject):
    def __init__(self, Type, Price, IsValid=True):
        self.Type = Type
        self.Price = Price
        self.IsValid = IsValid


class SimInstrumentProperties(Collection):
    pass


# ---- ticks ----------------------------------------------------------------------------------------

class SimTicksRequest(RecordingObject):
    def __init__(self):
        super().__init__()
        for name in ("Symbol", "Type", "TickFilter", "SessionsFilter", "Limit"):
            object.__setattr__(self, name, None)


class SimTick(AutomationObject):
    def __init__(self, PriceType, Price, Volume, Timestamp=None):
        self.PriceType = PriceType
        self.Price = Price
        self.Volume = Volume
        self.Timestamp = Timestamp or datetime.now()


class SimTicks(Collection):
    def __init__(self, request):
        super().__init__()
        self.Request = request

    def __repr__(self):
        return f"SimTicks({self.Request.Symbol!r}, Count={self.Count})"


# ---- timed bars -------------------------------------------------------------------------------------

class SimTimedBarsRequest(RecordingObject):
    def __init__(self):
        super().__init__()
        for name in ("Symbol", "RangeStart", "RangeEnd", "HistoricalPeriod", "IntradayPeriod",
                     "DailyBarClose", "UpdatesEnabled", "SessionsFilter"):
            object.__setattr__(self, name, None)
        object.__setattr__(self, "outputs", [])

    def IncludeOutput(self, kind, flag):
        self.assignments.append(("IncludeOutput", (kind, flag)))
        self.outputs.append((kind, flag))


class SimTimedBar(AutomationObject):
    def __init__(self, Timestamp, Open, High, Low, Close, ActualVolume, TickVolume=None,
                 ActualVolumeFractional=None, CommodityVolumeFractional=None,
                 ContractVolumeFractional=None):
        self.Timestamp = Timestamp
        self.Open = Open
        self.High = High
        self.Low = Low
        self.Close = Close
        self.ActualVolume = ActualVolume
        self.ActualVolumeFractional = ActualVolume if ActualVolumeFractional is None else ActualVolumeFractional
        self.CommodityVolumeFractional = ActualVolume if CommodityVolumeFractional is None else CommodityVolumeFractional
        self.ContractVolumeFractional = ActualVolume if ContractVolumeFractional is None else ContractVolumeFractional
        self.TickVolume = ActualVolume if TickVolume is None else TickVolume

    def __repr__(self):
        return (f"SimTimedBar({self.Timestamp:%Y-%m-%d %H:%M:%S}, O={self.Open}, H={self.High}, "
                f"L={self.Low}, C={self.Close}, V={self.ActualVolume})")


class SimTimedBars(Collection):
    def __init__(self, request, bars=()):
        super().__init__(bars)
        self.Request = request

    def __repr__(self):
        return f"SimTimedBars({self.Request.Symbol!r}, Count={self.Count})"


def synthetic_bars(count, *, end=None, step=timedelta(minutes=1), start_price=100.0):
    """`count` plain bars, oldest first, the last one starting at `end` (now, to the minute)."""
    end = end or datetime.now().replace(second=0, microsecond=0)
    bars = []
    for i in range(count):
        t = end - step * (count - 1 - i)
        o = start_price + (i % 7) * 0.25
        c = o + (0.5 if i % 2 else -0.25)
        bars.append(SimTimedBar(t, o, max(o, c) + 0.25, min(o, c) - 0.25, c, 10 + i % 5))
    return bars


# ---- accounts and positions -------------------------------------------------------------------------

class SimSummary(AutomationObject):
    """Account summary: each amount is a member called with one integer, as CQG's are."""

    def __init__(self, Balance=0.0, Collaterals=0.0, NLV=0.0, MaintenanceMargin=0.0,
                 ProfitLoss=0.0, UPL=0.0):
        self._values = dict(Balance=Balance, Collaterals=Collaterals, NLV=NLV,
                            MaintenanceMargin=MaintenanceMargin, ProfitLoss=ProfitLoss, UPL=UPL)
        self.calls = []
        self.failing = None  # name of an amount whose read raises SimComError

    def _read(self, name, index):
        self.calls.append((name, index))
        if self.failing == name:
            raise SimComError(f"Summary.{name} is not available")
        return self._values[name]

    def Balance(self, index):
        return self._read("Balance", index)

    def Collaterals(self, index):
        return self._read("Collaterals", index)

    def NLV(self, index):
        return self._read("NLV", index)

    def MaintenanceMargin(self, index):
        return self._read("MaintenanceMargin", index)

    def ProfitLoss(self, index):
        return self._read("ProfitLoss", index)

    def UPL(self, index):
        return self._read("UPL", index)


class SimPosition(AutomationObject):
    def __init__(self, InstrumentName, Quantity, Side="osdBuy", AveragePrice=0.0, OTE=0.0,
                 ProfitLoss=0.0):
        self.InstrumentName = InstrumentName
        self.Quantity = Quantity
        self.Side = _value(Side)
        self.AveragePrice = AveragePrice
        self.OTE = OTE
        self.ProfitLoss = ProfitLoss

    def __repr__(self):
        return f"SimPosition({self.InstrumentName!r}, {self.Quantity!r})"


class SimAccount(RecordingObject):
    def __init__(self, GWAccountID, GWAccountName, summary=None, positions=(), sim=None):
        super().__init__()
        self._sim = sim
        object.__setattr__(self, "GWAccountID", GWAccountID)
        object.__setattr__(self, "GWAccountName", GWAccountName)
        object.__setattr__(self, "AutoSubscribeInstruments", False)
        object.__setattr__(self, "_position_level", C("pslNoPositions"))
        object.__setattr__(self, "Summary", summary or SimSummary())
        object.__setattr__(self, "Positions", Collection(positions))

    # CQG's spelling, "Subcription".
    @property
    def PositionSubcriptionLevel(self):
        return self._position_level

    @PositionSubcriptionLevel.setter
    def PositionSubcriptionLevel(self, value):
        object.__setattr__(self, "_position_level", value)
        if self._sim is not None:
            self._sim._position_level_set(self, value)

    def __repr__(self):
        return f"SimAccount({self.GWAccountID!r}, {self.GWAccountName!r})"


# ---- orders and fills ---------------------------------------------------------------------------------

class SimPropertyItem(AutomationObject):
    def __init__(self, Value):
        self.Value = Value


class SimOrderProperties(AutomationObject):
    """An order's properties; called with an order-property identifier (its default member, as in
    CQG) or through `Item`, it gives the item whose `Value` holds the property."""

    def __init__(self, values):
        self._values = dict(values)

    def __call__(self, prop):
        return self.Item(prop)

    def Item(self, prop):
        if prop not in self._values:
            raise SimComError(f"order property {prop!r} is not known")
        return SimPropertyItem(self._values[prop])


class SimOrder(RecordingObject):
    def __init__(self, sim, guid, args):
        super().__init__()
        self._sim = sim
        self._args = args
        object.__setattr__(self, "GUID", guid)
        object.__setattr__(self, "Manual", True)
        object.__setattr__(self, "_status", C("osInClient"))
        object.__setattr__(self, "_filled", 0)
        object.__setattr__(self, "_avg_price", 0.0)
        object.__setattr__(self, "_timestamp", sim.clock())
        object.__setattr__(self, "places", 0)
        object.__setattr__(self, "cancels", 0)

    # What CreateOrder was given, by name.
    order_type = property(lambda self: self._args[0])
    instrument = property(lambda self: self._args[1])
    account = property(lambda self: self._args[2])
    quantity = property(lambda self: self._args[3])
    side = property(lambda self: self._args[4])
    limit_price = property(lambda self: self._args[5] if len(self._args) > 5 else None)
    stop_price = property(lambda self: self._args[6] if len(self._args) > 6 else None)

    @property
    def Properties(self):
        return SimOrderProperties(self._property_values())

    def _property_values(self):
        return {
            C("opGUID"): self.GUID,
            C("opGWStatus"): self._status,
            C("opEventServerTimestamp"): self._timestamp,
            C("opAverageFillPrice"): self._avg_price,
            C("opFilledQuantity"): self._filled,
            C("opQuantity"): self.quantity,
            C("opLimitPrice"): self.limit_price,
            C("opStopPrice"): self.stop_price,
            C("opSide"): self.side,
            C("opOrderType"): self.order_type,
            C("opInstrumentName"): getattr(self.instrument, "FullName", None),
        }

    def Place(self):
        object.__setattr__(self, "places", self.places + 1)
        self._sim._place(self)

    def Cancel(self):
        object.__setattr__(self, "cancels", self.cancels + 1)
        self._sim._cancel(self)

    def __repr__(self):
        return f"SimOrder({self.GUID!r})"


class SimFill(AutomationObject):
    def __init__(self, Id, Order, Status, Timestamp, Price, Quantity):
        self.Id = Id
        self.Order = Order
        self.Status = Status
        self.Timestamp = Timestamp
        self.Price = Price
        self.Quantity = Quantity


class SimOrders(Collection):
    def ItemByGuid(self, guid):
        for order in self:
            if order.GUID == guid:
                return order
        raise SimComError(f"no order with GUID {guid!r}")


# ---- the root object ----------------------------------------------------------------------------------

@dataclass
class Reply:
    """How the simulator answers one kind of command.

    delay: seconds before the answer (None: the simulator's `delay`); error: answer with this error
    object (True: a new SimError); other_symbol: answer for this symbol instead of the one asked
    for; never: do not answer; hold: keep the answer back until `release` lets it go; times: how
    many commands it shapes before the default returns (None: until changed)."""

    delay: Optional[float] = None
    error: Any = None
    other_symbol: Optional[str] = None
    never: bool = False
    hold: bool = False
    times: Optional[int] = None


class SimulatedCQGCEL(AutomationObject):
    def __init__(self, *, delay=0.0, accounts=(), instruments=None, credentials=None,
                 auto_fill=False):
        self.delay = delay
        self.credentials = credentials  # (user, password) to accept, or None for any
        self.auto_fill = auto_fill
        self.clock = datetime.now  # time of order events and fills
        self.Instruments = Collection()
        self.AllTicks = Collection()
        self.AllTimedBars = Collection()
        self.Accounts = Collection()
        self.Orders = SimOrders()
        self.instrument_names = dict(instruments or {})  # symbol -> CQG full name
        self.bar_history = {}  # symbol -> list of SimTimedBar, oldest first
        self.logons = []  # the (user, password) pairs GWLogon received
        self.logoffs = 0
        self.account_levels = []  # every value AccountSubscriptionLevel was set to
        self.created_orders = []  # argument tuples of CreateOrder
        self.requests = []  # ticks and timed-bars requests, in the order they were sent
        self.removed = []  # (command, object) of RemoveInstrument, RemoveTicks, RemoveTimedBars
        self.delivered = []  # (event name, args, thread ident) in delivery order
        self.event_errors = []  # (event name, exception) raised by the sink's methods
        self._account_level = C("aslNone")
        self._replies = {}
        self._held = []  # (command, [(event, args, before), ...]) answers kept back, oldest first
        self._holding = threading.local()  # the answer being held by this thread's command
        self._sink = None
        self._seq = itertools.count(1)
        self._queue = collections.deque()
        self._cond = threading.Condition()
        self._busy = False
        self._closed = False
        for account in accounts:
            self.add_account(account)
        self._thread = threading.Thread(target=self._run, name="CQG events", daemon=True)
        self._thread.start()

    # ---- set-up --------------------------------------------------------------------------------

    def attach(self, sink):
        """Deliver events to `sink` from now on."""
        self._sink = sink

    def reply(self, command, **policy):
        """Shape the answers to `command` (see COMMANDS and Reply); no keywords: back to normal."""
        if command not in COMMANDS:
            raise ValueError(f"unknown command {command!r}; known: {', '.join(COMMANDS)}")
        if policy:
            self._replies[command] = Reply(**policy)
        else:
            self._replies.pop(command, None)

    def add_account(self, account=None, **fields):
        """Add a SimAccount, or build one from GWAccountID, GWAccountName, summary, positions."""
        if account is None:
            account = SimAccount(sim=self, **fields)
        object.__setattr__(account, "_sim", self)
        self.Accounts._add(account)
        return account

    def define_instrument(self, symbol, full_name):
        self.instrument_names[symbol] = full_name

    def full_name(self, symbol):
        return self.instrument_names.get(symbol, f"F.US.{symbol}")

    # ---- session -------------------------------------------------------------------------------

    def GWLogon(self, user_name, password):
        self.logons.append((user_name, password))
        policy = self._policy("GWLogon")
        if policy.never:
            return
        error = self._error(policy)
        if error is None and self.credentials is not None and (user_name, password) != self.credentials:
            error = SimError(Code=2, Description="Logon failed: user name or password not accepted")
        if error is not None:
            self._post("OnDataError", (error, error.Description), policy.delay)
            self._post("OnGWConnectionStatusChanged", lambda: (C("csConnectionNotLoggedOn"),))
            return
        self._post("OnGWConnectionStatusChanged", lambda: (C("csConnectionUp"),), policy.delay)
        self._post("OnDataConnectionStatusChanged", lambda: (C("csConnectionUp"),))

    def GWLogoff(self):
        self.logoffs += 1
        policy = self._policy("GWLogoff")
        if policy.never:
            return
        error = self._error(policy)
        if error is not None:
            self._post("OnDataError", (error, error.Description), policy.delay)
            return
        self._post("OnGWConnectionStatusChanged", lambda: (C("csConnectionDown"),), policy.delay)
        self._post("OnDataConnectionStatusChanged", lambda: (C("csConnectionDown"),))

    def gateway_status(self, status):
        """CQG reports a gateway connection status (a cs... name or a value)."""
        self._post("OnGWConnectionStatusChanged", lambda: (_value(status),))

    def data_status(self, status):
        self._post("OnDataConnectionStatusChanged", lambda: (_value(status),))

    def data_error(self, code=1, description="simulated data error", error=None):
        error = error or SimError(Code=code, Description=description)
        self._post("OnDataError", (error, description))
        return error

    # ---- instruments and quotes ------------------------------------------------------------------

    def NewInstrument(self, symbol):
        policy = self._policy("NewInstrument")
        if policy.never:
            return None
        answered = policy.other_symbol or symbol
        error = self._error(policy)
        instrument = SimInstrument(answered, self.full_name(answered))
        with self._answering("NewInstrument", policy):
            if error is not None:
                self._post("OnInstrumentResolved", (answered, None, error), policy.delay)
            else:
                self._post("OnInstrumentResolved", (answered, instrument, None), policy.delay,
                           before=lambda: self.Instruments._add(instrument))
        return None

    def add_instrument(self, symbol, full_name=None):
        """An instrument already subscribed, without any event (set-up for tests)."""
        if full_name is not None:
            self.define_instrument(symbol, full_name)
        instrument = SimInstrument(symbol, self.full_name(symbol))
        self.Instruments._add(instrument)
        return instrument

    def RemoveInstrument(self, instrument):
        self.removed.append(("RemoveInstrument", instrument))
        self.Instruments._remove(instrument)

    def instrument(self, symbol):
        """The subscribed instrument made for `symbol`, or None."""
        for instrument in self.Instruments:
            if instrument._symbol == symbol:
                return instrument
        return None

    def push_quotes(self, symbol, quotes, properties=()):
        """CQG reports changed quotes of a subscribed instrument. `quotes`: (type, price) or
        (type, price, is_valid), the type a qt... name or a value."""
        instrument = self._require(self.instrument(symbol), "instrument", symbol)
        items = [SimQuote(_value(q[0]), q[1], q[2] if len(q) > 2 else True) for q in quotes]
        self._post("OnInstrumentChanged",
                   (instrument, Collection(items), SimInstrumentProperties(properties)))

    # ---- ticks -----------------------------------------------------------------------------------

    def CreateTicksRequest(self):
        return SimTicksRequest()

    def RequestTicks(self, request):
        self.requests.append(request)
        policy = self._policy("RequestTicks")
        ticks = SimTicks(self._answered_request(request, policy, SimTicksRequest))
        if policy.never:
            return ticks
        self._resolve("RequestTicks", "OnTicksResolved", ticks, self.AllTicks, policy)
        return ticks

    def _resolve(self, command, event, answered_set, collection, policy):
        """Answers a data request: `event` with the set and the policy's error, the set joining
        `collection` first when there is none."""
        error = self._error(policy)
        with self._answering(command, policy):
            if error is not None:
                self._post(event, (answered_set, error), policy.delay)
            else:
                self._post(event, (answered_set, None), policy.delay,
                           before=lambda: collection._add(answered_set))

    def add_ticks_set(self, symbol):
        """A ticks set already requested for `symbol`, without any event (set-up for tests)."""
        request = SimTicksRequest()
        request.Symbol = symbol
        ticks = SimTicks(request)
        self.AllTicks._add(ticks)
        return ticks

    def RemoveTicks(self, ticks):
        self.removed.append(("RemoveTicks", ticks))
        self.AllTicks._remove(ticks)

    def ticks(self, symbol):
        for ticks in self.AllTicks:
            if ticks.Request.Symbol == symbol:
                return ticks
        return None

    def push_ticks(self, symbol, ticks, added_count=None):
        """New ticks for the ticks set of `symbol`: (price type, price, volume), the type a tpt...
        name or a value. `added_count` overrides the count the event reports."""
        target = self._require(self.ticks(symbol), "ticks set", symbol)
        items = [SimTick(_value(t[0]), t[1], t[2]) for t in ticks]
        count = len(items) if added_count is None else added_count
        self._post("OnTicksAdded", (target, count), before=lambda: [target._add(i) for i in items])

    def remove_tick(self, symbol, index):
        target = self._require(self.ticks(symbol), "ticks set", symbol)
        self._post("OnTicksRemoved", (target, index))

    # ---- timed bars ------------------------------------------------------------------------------

    def CreateTimedBarsRequest(self):
        return SimTimedBarsRequest()

    def RequestTimedBars(self, request):
        self.requests.append(request)
        policy = self._policy("RequestTimedBars")
        answered = self._answered_request(request, policy, SimTimedBarsRequest)
        bars = SimTimedBars(answered, self._history(answered))
        if policy.never:
            return bars
        self._resolve("RequestTimedBars", "OnTimedBarsResolved", bars, self.AllTimedBars, policy)
        return bars

    def add_timed_bars_set(self, symbol, bars=()):
        """A timed-bars set already requested for `symbol`, without any event (set-up for tests)."""
        request = SimTimedBarsRequest()
        request.Symbol = symbol
        timedbars = SimTimedBars(request, bars)
        self.AllTimedBars._add(timedbars)
        return timedbars

    def RemoveTimedBars(self, timedbars):
        self.removed.append(("RemoveTimedBars", timedbars))
        self.AllTimedBars._remove(timedbars)

    def timed_bars(self, symbol):
        """Every timed-bars set whose request symbol is `symbol`."""
        return [b for b in self.AllTimedBars if b.Request.Symbol == symbol]

    def set_bar_history(self, symbol, bars):
        """The bars a request for `symbol` resolves with (oldest first; the last one is the bar
        still forming). Without a history a request gets synthetic bars."""
        self.bar_history[symbol] = list(bars)

    def push_bar(self, symbol, bar):
        """A new bar starts for every timed-bars set of `symbol`."""
        for target in self._require(self.timed_bars(symbol), "timed-bars set", symbol):
            self._post("OnTimedBarsAdded", (target,), before=lambda t=target: t._add(bar))

    def update_bar(self, symbol, index, **fields):
        for target in self._require(self.timed_bars(symbol), "timed-bars set", symbol):
            def change(t=target):
                for name, value in fields.items():
                    setattr(t.Item(index), name, value)
            self._post("OnTimedBarsUpdated", (target, index), before=change)

    def remove_bar(self, symbol, index):
        for target in self._require(self.timed_bars(symbol), "timed-bars set", symbol):
            self._post("OnTimedBarsRemoved", (target, index))

    def _history(self, request):
        if request.Symbol in self.bar_history:
            history = self.bar_history[request.Symbol]
        else:
            daily = request.HistoricalPeriod is not None
            step = timedelta(days=1) if daily else timedelta(minutes=1)
            history = synthetic_bars(50, step=step)
        try:
            wanted = abs(int(request.RangeEnd) - int(request.RangeStart or 0)) + 1
        except (TypeError, ValueError):
            wanted = len(history)
        return history[-wanted:] if wanted else []

    # ---- accounts and positions --------------------------------------------------------------------

    @property
    def AccountSubscriptionLevel(self):
        return self._account_level

    @AccountSubscriptionLevel.setter
    def AccountSubscriptionLevel(self, value):
        self._account_level = value
        self.account_levels.append(value)
        if value != C("aslAccountUpdatesAndOrders"):
            return
        policy = self._policy("AccountSubscriptionLevel")
        if policy.never:
            return
        error = self._error(policy)
        if error is not None:
            self._post("OnDataError", (error, error.Description), policy.delay)
        else:
            self._post("OnAccountChanged", lambda: (C("actAccountsReloaded"), None, None),
                       policy.delay)

    def account(self, account_id):
        for account in self.Accounts:
            if account.GWAccountID == account_id:
                return account
        return None

    def _position_level_set(self, account, value):
        if value != C("pslSnapshotAndUpdates"):
            return
        policy = self._policy("PositionSubcriptionLevel")
        if policy.never:
            return
        delay = policy.delay
        for position in account.Positions:
            if position.Quantity:
                self._post("OnAccountChanged",
                           lambda p=position: (C("actPositionAdded"), account, p), delay)
                delay = 0

    def change_position(self, account_id, index, **fields):
        """A position of an account changes; CQG reports actPositionChanged."""
        account = self._require(self.account(account_id), "account", account_id)
        position = account.Positions.Item(index)
        for name, value in fields.items():
            setattr(position, name, _value(value) if name == "Side" else value)
        self._post("OnAccountChanged", lambda: (C("actPositionChanged"), account, position))

    def accounts_reloaded(self):
        self._post("OnAccountChanged", lambda: (C("actAccountsReloaded"), None, None))

    # ---- orders and fills -------------------------------------------------------------------------

    def CreateOrder(self, *args):
        if len(args) < 5:
            raise SimComError(f"CreateOrder needs at least 5 arguments, {len(args)} given")
        self.created_orders.append(args)
        return SimOrder(self, self._guid(), args)

    def _guid(self):
        return "{00000000-0000-4000-8000-%012X}" % next(self._seq)

    def _place(self, order):
        policy = self._policy("Place")
        self.Orders._add(order)
        self._set_order(order, status="osInTransit")
        if policy.never:
            return
        error = self._error(policy)
        with self._answering("Place", policy):
            if error is not None:
                self._post("OnOrderChanged", lambda: (C("ctAdded"), order, None, None, error),
                           policy.delay)
                return
            self._post("OnOrderChanged", lambda: (C("ctAdded"), order, None, None, None),
                       policy.delay)
            old = order.Properties
            self._post("OnOrderChanged", lambda: (C("ctChanged"), order, old, None, None),
                       before=lambda: self._set_order(order, status="osInOrderBook"))
            if self.auto_fill:
                self.fill(order.GUID)

    def _cancel(self, order):
        policy = self._policy("Cancel")
        if policy.never:
            return
        error = self._error(policy)
        old = order.Properties
        if error is not None:
            self._post("OnOrderChanged", lambda: (C("ctChanged"), order, old, None, error),
                       policy.delay)
            return
        self._post("OnOrderChanged", lambda: (C("ctChanged"), order, old, None, None),
                   policy.delay, before=lambda: self._set_order(order, status="osCanceled"))

    def _set_order(self, order, status=None, filled=None, avg_price=None):
        if status is not None:
            object.__setattr__(order, "_status", _value(status))
        if filled is not None:
            object.__setattr__(order, "_filled", filled)
        if avg_price is not None:
            object.__setattr__(order, "_avg_price", avg_price)
        object.__setattr__(order, "_timestamp", self.clock())

    def order(self, guid):
        return self.Orders.ItemByGuid(guid)

    def fill(self, guid, quantity=None, price=None, status="fsNormal", change="ctChanged"):
        """A fill of an order: by default the rest of its quantity at its limit price. The order
        event carries the fill; the order is filled when nothing is left."""
        order = self.order(guid)
        quantity = order.quantity - order._filled if quantity is None else quantity
        price = (order.limit_price if order.limit_price is not None else 100.0) if price is None else price
        fill = SimFill(f"FILL-{next(self._seq)}", order, _value(status), self.clock(), price, quantity)

        def apply():
            filled = order._filled + quantity
            avg = ((order._avg_price * order._filled + price * quantity) / filled) if filled else 0.0
            done = filled >= order.quantity
            self._set_order(order, status="osFilled" if done else None, filled=filled, avg_price=avg)

        old = order.Properties
        self._post("OnOrderChanged", lambda: (_value(change), order, old, fill, None), before=apply)
        return fill

    def change_order(self, guid, status, change="ctChanged", error=None, fill=None):
        """An order changes status (an os... name or a value); CQG reports it with `change`."""
        order = self.order(guid)
        old = order.Properties
        self._post("OnOrderChanged", lambda: (_value(change), order, old, fill, error),
                   before=lambda: self._set_order(order, status=status))

    def add_external_order(self, instrument=None, quantity=1, side="osdBuy", status="osInOrderBook"):
        """An order placed by another party (a trader's screen, say): CQG reports it added."""
        order = SimOrder(self, self._guid(), (C("otMarket"), instrument, None, quantity, _value(side)))
        self.Orders._add(order)
        self._set_order(order, status=status)
        self._post("OnOrderChanged", lambda: (C("ctAdded"), order, None, None, None))
        return order

    # ---- events ---------------------------------------------------------------------------------

    def emit(self, event, *args, delay=None):
        """Deliver any CQG event, by name, with its arguments."""
        if event not in EVENTS:
            raise ValueError(f"unknown CQG event {event!r}")
        if len(args) != len(EVENTS[event]):
            raise TypeError(f"{event} takes {', '.join(EVENTS[event])}")
        self._post(event, args, delay)

    def wait_idle(self, timeout=5.0):
        """Wait until every event posted so far has been delivered; False on time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self._queue or self._busy:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def release(self, command, index=0):
        """Let one held answer of `command` go (the oldest by default): its events follow what is
        already queued. Returns the number of events it held."""
        with self._cond:
            held = [group for name, group in self._held if name == command]
            if index >= len(held):
                raise LookupError(f"no held answer #{index} to {command!r}")
            group = held[index]
            self._held = [h for h in self._held if h[1] is not group]
            now = time.monotonic()
            for event, args, before in group:
                self._queue.append((now, event, args, before))
            self._cond.notify_all()
        return len(group)

    def held(self, command):
        """How many answers of `command` are held back."""
        with self._cond:
            return sum(1 for name, _ in self._held if name == command)

    def wait_held(self, command, count=1, timeout=5.0):
        """Wait until `count` answers of `command` are held back; False on time-out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while sum(1 for name, _ in self._held if name == command) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def pending(self):
        with self._cond:
            return len(self._queue) + (1 if self._busy else 0)

    def raise_event_errors(self):
        """Raise the first exception an event method raised, if any (and forget them all)."""
        if self.event_errors:
            errors, self.event_errors = self.event_errors, []
            raise errors[0][1]

    def close(self):
        with self._cond:
            self._closed = True
            self._queue.clear()
            self._held.clear()
            self._cond.notify_all()
        if self._thread is not threading.current_thread():
            self._thread.join(5)

    def _post(self, event, args, delay=None, before=None):
        group = getattr(self._holding, "group", None)
        if group is not None:
            group.append((event, args, before))
            return
        delay = self.delay if delay is None else delay
        with self._cond:
            if self._closed:
                return
            self._queue.append((time.monotonic() + delay, event, args, before))
            self._cond.notify_all()

    def _run(self):
        while True:
            with self._cond:
                while not self._closed:
                    if self._queue:
                        left = self._queue[0][0] - time.monotonic()
                        if left <= 0:
                            break
                        self._cond.wait(left)
                    else:
                        self._cond.wait()
                if self._closed:
                    self._busy = False
                    self._cond.notify_all()
                    return
                _, event, args, before = self._queue.popleft()
                self._busy = True
            try:
                self._deliver(event, args, before)
            finally:
                with self._cond:
                    self._busy = False
                    self._cond.notify_all()

    def _deliver(self, event, args, before):
        try:
            if before is not None:
                before()
            if callable(args):
                args = args()
            self.delivered.append((event, args, threading.get_ident()))
            if self._sink is None:
                raise RuntimeError(f"{event} arrived with no event sink attached")
            getattr(self._sink, event)(*args)
        except Exception as exc:  # recorded and reported, never dropped
            self.event_errors.append((event, exc))
            print(f"CQG event {event} raised:", file=sys.stderr)
            traceback.print_exception(exc, file=sys.stderr)

    # ---- helpers --------------------------------------------------------------------------------

    @contextlib.contextmanager
    def _answering(self, command, policy):
        """The events posted inside make up the answer to one `command`; with `policy.hold` they
        are kept back as one group until `release`."""
        if not policy.hold:
            yield
            return
        group = self._holding.group = []
        try:
            yield
        finally:
            self._holding.group = None
            with self._cond:
                self._held.append((command, group))
                self._cond.notify_all()

    def _policy(self, command):
        policy = self._replies.get(command)
        if policy is None:
            return Reply()
        if policy.times is not None:
            policy.times -= 1
            if policy.times <= 0:
                self._replies.pop(command, None)
        return policy

    @staticmethod
    def _error(policy):
        if policy.error is None or policy.error is False:
            return None
        return SimError() if policy.error is True else policy.error

    @staticmethod
    def _answered_request(request, policy, kind):
        if not policy.other_symbol:
            return request
        copy = kind()
        for name, value in request.assignments:
            if name == "IncludeOutput":
                copy.IncludeOutput(*value)
            else:
                setattr(copy, name, value)
        copy.Symbol = policy.other_symbol
        return copy

    @staticmethod
    def _require(found, what, key):
        if not found:
            raise LookupError(f"no {what} for {key!r} in the simulator")
        return found
