"""Stand-in for the framework's position record."""
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from lumora_trader.core.constants import Direction


@dataclass
class PositionData:
    security: Any
    direction: Direction
    holding_price: float
    quantity: float
    update_time: datetime
