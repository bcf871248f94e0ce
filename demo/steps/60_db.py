"""Keep a run's balance, a position, an order and its deal in the record store, then read them back."""
import datetime

import lumora_trader_config
import pandas as pd

TITLE = "SQLite record store: balance, position, order and deal"


def run(output_dir):
    folder = output_dir / "db"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "lumora_trader.db").unlink(missing_ok=True)  # every demo run starts from a new file

    previous = lumora_trader_config.DB
    lumora_trader_config.DB = {"sqlite3": str(folder)}
    try:
        from lumora_trader.plugins.sqlite3.db import DB

        db = DB()
        opened = datetime.datetime(2024, 3, 1, 9, 30, 5)
        filled = opened + datetime.timedelta(seconds=2)

        db.insert_records(
            "balance", broker_name="CQG", broker_environment="SIMULATE", broker_account_id=1,
            broker_account="DEMO01", strategy_account_id=1, strategy_account="cta_hsi",
            strategy_version="1.0", strategy_status="active", cash=1_000_000.0,
            cash_by_currency="HKD:1000000.0", available_cash=950_400.0, max_power_short=0.0,
            net_cash_power=950_400.0, maintenance_margin=49_600.0, unrealized_pnl=0.0,
            realized_pnl=0.0, update_time=opened)
        balance_id = int(db.select_records("balance", ["id"], broker_account="DEMO01")["id"].iloc[0])

        db.insert_records(
            "trading_order", broker_order_id="A7F3C2E1-0001", balance_id=balance_id,
            security_name="HSI Mar24", security_code="HK.HSI2403", price=16_520.0, quantity=1,
            direction="LONG", offset="OPEN", order_type="LIMIT", create_time=opened,
            update_time=opened, filled_avg_price=0.0, filled_quantity=0, status="SUBMITTED")
        order_id = int(db.select_records("trading_order", ["id"], broker_order_id="A7F3C2E1-0001")["id"].iloc[0])

        db.insert_records(
            "trading_deal", broker_deal_id="A7F3C2E1-0001-F1", broker_order_id="A7F3C2E1-0001",
            order_id=order_id, balance_id=balance_id, security_name="HSI Mar24",
            security_code="HK.HSI2403", direction="LONG", offset="OPEN", order_type="LIMIT",
            update_time=filled, filled_avg_price=16_518.0, filled_quantity=1)
        db.update_records("trading_order", {"status": "FILLED", "filled_avg_price": 16_518.0,
                                            "filled_quantity": 1, "update_time": filled}, id=order_id)

        db.insert_records(
            "position", balance_id=balance_id, security_name="HSI Mar24", security_code="HK.HSI2403",
            direction="LONG", holding_price=16_518.0, quantity=1, update_time=filled)

        with pd.option_context("display.width", 200, "display.max_columns", None):
            for table in ("balance", "position", "trading_order", "trading_deal"):
                print(f"\n{table}:")
                print(db.select_records(table).to_string(index=False))
            filled_orders = db.select_records("trading_order", ["id", "security_code", "status"],
                                              status="FILLED", condition_str="filled_quantity > 0")
            print("\nfilled orders:")
            print(filled_orders.to_string(index=False))
        db.close()
        print(f"\nSaved to {folder / 'lumora_trader.db'}")
    finally:
        lumora_trader_config.DB = previous
