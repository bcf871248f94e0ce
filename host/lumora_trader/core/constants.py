"""Stand-in for the framework's constants."""
from enum import Enum


class Exchange(Enum):
    SEHK = "SEHK"
    HKFE = "HKFE"
    IDEALPRO = "IDEALPRO"
    SMART = "SMART"
    CME = "CME"
    CBOT = "CBOT"
    NYMEX = "NYMEX"
    COMEX = "COMEX"
    SGX = "SGX"


class Direction(Enum):
    LONG = "LONG"
    SHORT = "SHORT"


class OrderType(Enum):
    LIMIT = "LIMIT"
    MARKET = "MARKET"
    STOP = "STOP"


class OrderStatus(Enum):
    UNKNOWN = "UNKNOWN"
    SUBMITTED = "SUBMITTED"
    FILLED = "FILLED"
    CANCELLED = "CANCELLED"
    FAILED = "FAILED"
