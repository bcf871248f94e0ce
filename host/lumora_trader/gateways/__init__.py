"""Stand-in: the framework's gateways package, offering the base of every broker gateway."""


class BaseGateway:
    """A broker gateway as the framework's engine drives it. Concrete gateways receive market data,
    order and deal updates from their broker through the four `process_` hooks."""

    def __init__(self, gateway_name="Gateway"):
        self.gateway_name = gateway_name

    def process_quote(self, quote):
        raise NotImplementedError

    def process_orderbook(self, orderbook):
        raise NotImplementedError

    def process_order(self, order_update):
        raise NotImplementedError

    def process_deal(self, deal):
        raise NotImplementedError
