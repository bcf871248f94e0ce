"""Stand-in for the framework's account balance record: built empty, filled field by field."""
from dataclasses import dataclass
from typing import Optional


@dataclass
class AccountBalance:
    cash: Optional[float] = 0
    cash_by_currency: Optional[dict] = None
    available_cash: Optional[float] = 0
    max_power_short: Optional[float] = None
    net_cash_power: Optional[float] = 0
    maintenance_margin: Optional[float] = 0
    realized_pnl: Optional[float] = 0
    unrealized_pnl: Optional[float] = 0
