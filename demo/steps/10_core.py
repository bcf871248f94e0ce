"""Core records and utilities: instrument identity, date-time reading, a blocking dict, bar names."""
import threading

TITLE = "Core: instrument records and utilities"


def run(output_dir):
    from lumora_trader.core.constants import Exchange
    from lumora_trader.core.security import Futures, Security, Stock
    from lumora_trader.core.utility import (
        BlockingDict, get_kline_dfield_from_seconds, safe_call, try_parsing_datetime)

    tencent = Stock("700", "Tencent")
    same_listing = Security("700", "Tencent", lot_size=100, exchange=Exchange.SEHK)
    print(tencent)
    print("Stock == plain Security with same code, name and exchange:", tencent == same_listing)
    print("one hash for plain securities that differ only in lot size:",
          hash(same_listing) == hash(Security("700", "Tencent", 500, Exchange.SEHK)))
    print("a Stock and a Futures with the same fields are different:",
          tencent != Futures("700", "Tencent", 1, Exchange.SEHK))

    for text in ("2024-03-15 09:30:00.250000", "20240315  16:00:00 Asia/Hong_Kong",
                 "2024-03-15 16:08:00 UTC"):
        print(f"{text!r:38} -> {try_parsing_datetime(text)}")

    orders = BlockingDict()
    threading.Timer(0.2, orders.put, ("ORD-1", "FILLED")).start()
    print("waited for ORD-1:", orders.get("ORD-1", timeout=2))
    print("ORD-2 within 0.1 s:", orders.get("ORD-2", 0.1, default_item="not yet"))

    print("bar fields:", [get_kline_dfield_from_seconds(s) for s in (15, 300, 3600, 86400)])
    print("safe_call hands back the error:", repr(safe_call(get_kline_dfield_from_seconds)(90)))
