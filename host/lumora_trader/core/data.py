"""Stand-in for the framework's market-data records.

`Quote` and `OrderBook` are frozen: they change only by changed copies (dataclasses.replace).
Unset prices and sizes are 0, which is what the bridge's publish rules expect. `Bar` is mutable:
gap filling changes its values in place.
"""
from dataclasses import dataclass
from datetime import datetime
from typing import Any


@dataclass(frozen=True)
class Quote:
    security: Any
    exchange: Any
    datetime: datetime
    last_price: float = 0
    bid_price: float = 0
    ask_price: float = 0
    open_price: float = 0
    low_price: float = 0
    high_price: float = 0
    prev_close_price: float = 0


@dataclass(frozen=True)
class OrderBook:
    security: Any
    exchange: Any
    datetime: datetime
    bid_price_1: float = 0
    bid_volume_1: float = 0
    ask_price_1: float = 0
    ask_volume_1: float = 0


@dataclass
class Bar:
    datetime: datetime
    security: Any
    open: float
    high: float
    low: float
    close: float
    volume: float
