"""A CQG gateway for tests and the demo: the members the bridge uses, each call recorded.

It maps CQG symbols to the securities it trades (`securities`: CQG symbol text -> security) and
holds a `cqg_quotes` and a `cqg_orderbooks` entry (None until the first record) for each of them.
`process_quote`, `process_orderbook`, `process_order` and `process_deal` record the record given
together with the thread that called, in `calls`, in call order.
"""
import threading
from collections import namedtuple

from lumora_trader.gateways import BaseGateway
from lumora_trader.gateways.cqg.wrapper.CELEnvironment import CELEnvironment

Call = namedtuple("Call", "name value thread")


class SimGateway(BaseGateway):
    def __init__(self, securities=None, celEnvironment=None, gateway_name="CQG"):
        super().__init__(gateway_name)
        self.celEnvironment = celEnvironment if celEnvironment is not None else CELEnvironment()
        self.securities = dict(securities or {})
        self.cqg_quotes = {security: None for security in self.securities.values()}
        self.cqg_orderbooks = {security: None for security in self.securities.values()}
        self.calls = []
        self.symbol_lookups = []  # every text given to get_lm_security_from_cqg_symbol
        self._lock = threading.Lock()

    @property
    def cqgCEL(self):
        return self.celEnvironment.cqgCEL

    def connect(self, bridge):
        """Hand this gateway to the bridge and make the bridge CQG's event sink."""
        bridge.Init(self)
        self.celEnvironment.attach(bridge)
        return bridge

    def get_cqg_symbol_from_lm_security(self, security):
        for symbol, known in self.securities.items():
            if known == security:
                return symbol
        return None

    def get_lm_security_from_cqg_symbol(self, cqg_symbol):
        self.symbol_lookups.append(cqg_symbol)
        return self.securities.get(cqg_symbol)

    def _record(self, name, value):
        with self._lock:
            self.calls.append(Call(name, value, threading.current_thread()))

    def process_quote(self, quote):
        self._record("process_quote", quote)

    def process_orderbook(self, orderbook):
        self._record("process_orderbook", orderbook)

    def process_order(self, order_update):
        self._record("process_order", order_update)

    def process_deal(self, deal):
        self._record("process_deal", deal)

    def calls_of(self, name):
        with self._lock:
            return [c for c in self.calls if c.name == name]
