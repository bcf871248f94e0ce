"""Stand-in for pywin32's `win32com.client` as the CQG bridge uses it.

`constants` gives CQG's enumeration values by name, the way pywin32 exposes a registered type
library: an unknown name is an AttributeError. The numbers are this stand-in's own; only the
names are CQG's. Values are kept in one table so a test can rebind a name (monkeypatch.setattr)
and see whether a caller reads the name afresh; every read is counted in `constants.reads`.

`Dispatch` returns the simulated automation objects unchanged: they are already late-bound.
"""
import collections
import threading

# name -> value, grouped by CQG enumeration. Values are unique within each enumeration only,
# as in a real type library, so code that mixes enumerations up is caught by the tests.
_ENUMERATIONS = {
    # Connection status (gateway and data connections).
    "cs": {
        "csConnectionUp": 0,
        "csConnectionDelayed": 1,
        "csConnectionDown": 2,
        "csConnectionTrouble": 3,
        "csConnectionNotLoggedOn": 4,
    },
    # Quote types.
    "qt": {
        "qtTrade": 0, "qtBid": 1, "qtAsk": 2, "qtSettlement": 3, "qtDayOpen": 4,
        "qtDayHigh": 5, "qtDayLow": 6, "qtYesterdaySettlement": 7, "qtIndicativeOpen": 8,
        "qtMarker": 9, "qtTodayMarker": 10, "qtImpliedBid": 11, "qtImpliedAsk": 12,
        "qtOutrightBid": 13, "qtOutrightAsk": 14, "qtCohUndBid": 15, "qtCohUndAsk": 16,
    },
    # Tick price types.
    "tpt": {"tptTrade": 1, "tptBid": 2, "tptAsk": 3, "tptSettlement": 4},
    # Data subscription levels.
    "ds": {"dsNone": 0, "dsQuotes": 1, "dsQuotesAndBBA": 2, "dsQuotesAndDOM": 3},
    # Ticks request types and tick filters.
    "trt": {"trtSnapshot": 1, "trtCurrentNotify": 2, "trtCurrentClear": 3},
    "tf": {"tfAll": 0, "tfTrades": 1, "tfQuotes": 2},
    # Timed bars: historical and intraday periods, daily bar close, extra outputs.
    "hp": {"hpDaily": 1, "hpWeekly": 2, "hpMonthly": 3},
    "pfds": {"pfds1Min": 1, "pfds5Min": 5, "pfds15Min": 15, "pfds60Min": 60},
    "dbc": {"dbcLastQuoteOrSettlement": 1, "dbcLastQuote": 2, "dbcSettlement": 3},
    "tbr": {"tbrContractVolume": 1, "tbrCommodityVolume": 2, "tbrTickVolume": 3,
            "tbrOpenInterest": 4},
    # Accounts and positions.
    "asl": {"aslNone": 0, "aslAccountsOnly": 1, "aslAccountUpdatesAndOrders": 2},
    "psl": {"pslNoPositions": 0, "pslSnapshot": 1, "pslSnapshotAndUpdates": 2},
    "act": {"actAccountChanged": 1, "actAccountsReloaded": 2, "actPositionAdded": 3,
            "actPositionChanged": 4, "actPositionsReloaded": 5},
    # Orders: types, sides, statuses, change types, properties; fills.
    "ot": {"otMarket": 1, "otLimit": 2, "otStop": 3, "otStopLimit": 4},
    "osd": {"osdUndefined": 0, "osdBuy": 1, "osdSell": 2},
    "os": {
        "osInClient": 1, "osInTransit": 2, "osRejectGW": 3, "osInOrderBook": 4,
        "osExpired": 5, "osInCancel": 6, "osCanceled": 7, "osInModify": 8, "osRejectFCM": 9,
        "osFilled": 10, "osContingent": 11, "osBusted": 12, "osActiveAt": 13,
        "osDisconnected": 14, "osNotSent": 15, "osParked": 16, "osInTransitTimeout": 17,
    },
    "ct": {"ctAdded": 1, "ctChanged": 2, "ctRemoved": 3},
    "op": {
        "opGUID": 1, "opGWStatus": 2, "opEventServerTimestamp": 3, "opAverageFillPrice": 4,
        "opFilledQuantity": 5, "opQuantity": 6, "opLimitPrice": 7, "opStopPrice": 8,
        "opSide": 9, "opOrderType": 10, "opInstrumentName": 11, "opGWOrderID": 12,
    },
    "fs": {"fsNormal": 1, "fsCanceled": 2, "fsModified": 3, "fsBusted": 4},
}

DEFAULTS = {name: value for enum in _ENUMERATIONS.values() for name, value in enum.items()}


class _Constants:
    """CQG's enumeration values by name; read by attribute, rebindable by attribute."""

    def __init__(self):
        object.__setattr__(self, "_values", dict(DEFAULTS))
        object.__setattr__(self, "reads", collections.Counter())
        object.__setattr__(self, "_lock", threading.Lock())

    def __getattr__(self, name):
        values = object.__getattribute__(self, "_values")
        try:
            value = values[name]
        except KeyError:
            raise AttributeError(name) from None
        with object.__getattribute__(self, "_lock"):
            object.__getattribute__(self, "reads")[name] += 1
        return value

    def __setattr__(self, name, value):
        self._values[name] = value

    def __delattr__(self, name):
        try:
            del self._values[name]
        except KeyError:
            raise AttributeError(name) from None

    def reset(self):
        """Back to the stand-in's own values, with the read counts cleared."""
        self._values.clear()
        self._values.update(DEFAULTS)
        self.reads.clear()

    def name_of(self, value, group):
        """The name in enumeration `group` (its prefix, e.g. "os") that carries `value`, for
        readable traces; None when no name of the group carries it."""
        for name in _ENUMERATIONS[group]:
            if self._values.get(name) == value:
                return name
        return None


constants = _Constants()


def Dispatch(obj, *args, **kwargs):
    """Late-bound wrapper of an automation object. The simulated CQG objects are already late-bound,
    so they come back unchanged; anything else cannot be automated here."""
    if isinstance(obj, str):
        raise TypeError(f"no automation server is registered as {obj!r} on this machine")
    if obj is None:
        raise TypeError("None is not an automation object")
    return obj
