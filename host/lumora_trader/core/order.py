"""Stand-in for the framework's order record."""
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, Optional

from lumora_trader.core.constants import Direction, OrderStatus, OrderType


@dataclass
class Order:
    security: Any
    price: float
    quantity: float
    direction: Direction
    order_type: OrderType = OrderType.LIMIT
    stop_price: Optional[float] = None
    create_time: datetime = field(default_factory=lambda: datetime.now().replace(microsecond=0))
    order_id: Optional[str] = None
    status: OrderStatus = OrderStatus.UNKNOWN
    filled_avg_price: float = 0
    filled_quantity: float = 0

    def __str__(self):
        direction = getattr(self.direction, "value", self.direction)
        order_type = getattr(self.order_type, "value", self.order_type)
        code = getattr(self.security, "code", self.security)
        text = f"Order[{order_type} {direction} {self.quantity} {code} @ {self.price}"
        if self.stop_price is not None:
            text += f" stop {self.stop_price}"
        return text + f" id={self.order_id} status={getattr(self.status, 'value', self.status)}]"
