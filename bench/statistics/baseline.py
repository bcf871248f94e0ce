"""The statistics written the straightforward way, with pandas and the host's literal parser.

This is what a user would write from the description of PerformanceCTA.calc_statistics and save:
every cell decoded with ast.literal_eval, one pass over the close column per security, pandas for
the resampling, the trade tables and the workbook. The benchmark times it against the native
module, and the tests use it as the reference the native module must agree with.
"""
import ast
import os
from datetime import datetime
from pathlib import Path

import numpy as np
import pandas as pd

FLOAT_VALUES = ["Sharpe Ratio", "Information Ratio", "M2 Ratio", "total_pnl", "max_trade_pnl",
                "min_trade_pnl", "avg_win_trade_pnl", "avg_loss_trade_pnl", "avg_trade_pnl",
                "max_daily_pnl", "min_daily_pnl", "avg_daily_pnl"]
INT_VALUES = ["num_trades", "num_win_trades", "num_loss_trades", "num_days", "num_active_days",
              "num_win_days", "num_loss_days"]
PCT_VALUES = ["Rolling MDD", "win_trades_ratio", "active_days_ratio", "win_days_ratio"]
COLS = ["security", "open_datetime", "close_datetime", "open_time", "close_time", "close_at_open",
        "close_at_close", "side", "qty", "pnl"]


class Baseline:
    """Same attributes as PerformanceCTA after calc_statistics (result read from `path` as given)."""

    def __init__(self, instruments, path, try_parsing_datetime, metrics_module):
        self.instruments = instruments
        self.path = Path(path)
        self.try_parsing_datetime = try_parsing_datetime
        self.m = metrics_module
        self.metrics = ["sum", "count", "mean", "max", "min", np.std] + [
            metrics_module.percentile(p) for p in (5, 10, 15, 20, 80, 85, 90, 95)]

    def calc_statistics(self):
        m = self.m
        instruments = self.instruments
        result = self.path
        df = pd.DataFrame(pd.read_csv(str(result)))
        times = df["datetime"].map(lambda x: self.try_parsing_datetime(max(ast.literal_eval(x))))
        values = df["strategy_portfolio_value"].map(lambda x: sum(ast.literal_eval(x)))
        df = df.assign(datetime=list(times), strategy_portfolio_value=list(values))
        df1 = pd.DataFrame(df)
        agg_dict = {"strategy_portfolio_value": "last"}
        new_cols = {}
        for i, gw in enumerate(instruments["security"]):
            for j, sec in enumerate(instruments["security"][gw]):
                name = f"{gw}_{sec}_close"
                new_cols[name] = df1["close"].map(lambda x, i=i, j=j: ast.literal_eval(x)[i][j])
                agg_dict[name] = "last"
        if new_cols:
            df1 = df1.assign(**new_cols)
        df_d = df1.set_index("datetime").resample("D").agg(agg_dict).dropna()
        pv = df_d["strategy_portfolio_value"]
        returns = (pv.diff() / pv.iloc[0]).dropna()
        benchmark = pd.Series(0.0, index=df_d.index)
        for gw in instruments["security"]:
            for j, sec in enumerate(instruments["security"][gw]):
                benchmark = benchmark + df_d[f"{gw}_{sec}_close"] * instruments["lot"][gw][j]
        df_d = df_d.assign(benchmark=benchmark)
        benchmark_returns = (df_d["benchmark"].diff() / df_d["benchmark"].iloc[0]).dropna()
        sr = m.sharpe_ratio(returns, 252)
        ir = m.information_ratio(returns, benchmark_returns, 252)
        m2 = m.modigliani_ratio(returns, benchmark_returns, 252)
        mdd = m.rolling_maximum_drawdown(df_d["strategy_portfolio_value"]).iloc[-1]
        self.strategy_metrics = pd.DataFrame({"Sharpe Ratio": [sr], "Information Ratio": [ir],
                                              "M2 Ratio": [m2], "Rolling MDD": [mdd]}).T

        # Trade pairing.
        df_action = df[df["action"].map(lambda x: x.count("|") > 0)].reset_index(drop=True)
        gateways = list(instruments["security"])
        open_trades = {gw: {sec: {} for sec in instruments["security"][gw]} for gw in gateways}
        win_trades, loss_trades, flat_trades = [], [], []
        for _, row in df_action.iterrows():
            stamp = row["datetime"].strftime("%Y-%m-%d %H:%M:%S")
            for i, text in enumerate(ast.literal_eval(row["action"])):
                gw = gateways[i]
                records = [ast.literal_eval(p) for p in text.split("|") if "{" in p]
                for rec in records:
                    sec = rec["sec"]
                    k = instruments["security"][gw].index(sec)
                    lot = instruments["lot"][gw][k]
                    commission = instruments["commission"][gw][k]
                    slippage = instruments["slippage"][gw][k]
                    rec["datetime"] = stamp
                    if rec["offset"] == "OPEN":
                        open_trades[gw][sec][rec["no"]] = rec
                    elif rec["offset"] == "CLOSE":
                        op = open_trades[gw][sec][rec["no"]]
                        assert op["qty"] == rec["qty"], "Qty doesn't match in open and close trade!"
                        qty, close_p, open_p, side = op["qty"], rec["close"], op["close"], op["side"]
                        if side == "LONG":
                            pnl = (close_p - open_p) * qty * lot - commission * qty * 2 - slippage * qty * 2
                        else:
                            pnl = (open_p - close_p) * qty * lot - commission * qty * 2 - slippage * qty * 2
                        del open_trades[gw][sec][rec["no"]]
                        trade = [rec["sec"], op["datetime"], rec["datetime"],
                                 op["datetime"].split(" ")[1], rec["datetime"].split(" ")[1],
                                 open_p, close_p, side, qty, pnl]
                        if pnl > 1e-8:
                            win_trades.append(trade)
                        elif pnl < -1e-8:
                            loss_trades.append(trade)
                        else:
                            flat_trades.append(trade)

        def table(trades):
            t = pd.DataFrame(trades, columns=COLS)
            return t.assign(open_session=t["open_time"].map(m.convert_time),
                            close_session=t["close_time"].map(m.convert_time),
                            holding_period=t[["open_datetime", "close_datetime"]].apply(
                                m.holding_period, axis=1))

        self.result = result
        self.win_trades, self.loss_trades, self.flat_trades = win_trades, loss_trades, flat_trades
        if win_trades:
            self.win_trades_df = table(win_trades)
        if loss_trades:
            self.loss_trades_df = table(loss_trades)
        if flat_trades:
            self.flat_trades_df = table(flat_trades)

        win, loss = self.win_trades_df, self.loss_trades_df
        num_win, num_loss = len(win), len(loss)
        num_trades = num_win + num_loss
        total_pnl = win["pnl"].sum() + loss["pnl"].sum()
        extra = {"total_pnl": total_pnl, "num_trades": num_trades, "num_win_trades": num_win,
                 "num_loss_trades": num_loss, "win_trades_ratio": num_win / (num_win + num_loss),
                 "max_trade_pnl": win["pnl"].max(), "min_trade_pnl": loss["pnl"].min(),
                 "avg_win_trade_pnl": win["pnl"].sum() / num_win,
                 "avg_loss_trade_pnl": loss["pnl"].sum() / num_loss,
                 "avg_trade_pnl": total_pnl / num_trades}
        to_date = lambda x: datetime.strptime(x, "%Y-%m-%d %H:%M:%S").date()  # noqa: E731
        self.win_trades_df = win.assign(date=win["close_datetime"].map(to_date))
        self.loss_trades_df = loss.assign(date=loss["close_datetime"].map(to_date))
        daily = pd.concat([self.win_trades_df, self.loss_trades_df]).groupby("date")["pnl"].agg(["sum"])
        num_days = df["datetime"].map(lambda x: x.date()).nunique()
        active = len(daily)
        extra.update({"num_days": num_days, "num_active_days": active,
                      "active_days_ratio": active / num_days,
                      "num_win_days": (daily["sum"] > 0).sum(),
                      "num_loss_days": (daily["sum"] < 0).sum()})
        extra["win_days_ratio"] = extra["num_win_days"] / active
        extra.update({"max_daily_pnl": daily["sum"].max(), "min_daily_pnl": daily["sum"].min(),
                      "avg_daily_pnl": total_pnl / active})
        table_ = pd.concat([self.strategy_metrics,
                            pd.DataFrame.from_dict(extra, orient="index", columns=[0])])
        texts = []
        for label, value in zip(table_.index, table_[0]):
            fmt = "{:,.2%}" if label in PCT_VALUES else "{:,.0f}" if label in INT_VALUES else "{:,.2f}"
            texts.append(fmt.format(value))
        self.strategy_metrics = pd.DataFrame({"Metrics": texts}, index=table_.index)
        print(self.strategy_metrics)

    def save(self):
        path = self.result.parent / "stats.xlsx"
        total, holding, holding_index = [], [], []
        with pd.ExcelWriter(path) as writer:
            for kind in ("win_trades", "loss_trades", "flat_trades"):
                if getattr(self, kind):
                    t = getattr(self, kind + "_df")
                    t.to_excel(writer, sheet_name=kind, index=False)
                    t.groupby("open_session")["pnl"].agg(["sum", "count", "mean"]).to_excel(
                        writer, sheet_name=kind + "_sessions")
                    total.append(t)
                    holding.append(t["holding_period"].agg(["max", "min", "mean", "std"]))
                    holding_index.append(kind)
            pd.concat(total)["pnl"].agg(self.metrics).to_excel(writer, sheet_name="total_trades_summary")
            all_ = pd.concat(total)
            all_["date"] = all_["close_datetime"].map(
                lambda x: datetime.strptime(x, "%Y-%m-%d %H:%M:%S").date())
            all_.sort_values("close_datetime", kind="mergesort").to_excel(
                writer, sheet_name="total_trades", index=False)
            for kind in ("win_trades", "loss_trades"):
                if hasattr(self, kind + "_df"):
                    getattr(self, kind + "_df")["pnl"].agg(self.metrics).to_excel(
                        writer, sheet_name=kind + "_summary")
            pd.concat(total).groupby("open_session")["pnl"].agg(["sum", "count", "mean"]).to_excel(
                writer, sheet_name="trades_sessions")
            hp = pd.DataFrame(holding)
            hp.index = holding_index
            hp.to_excel(writer, sheet_name="holding_time")
            self.strategy_metrics.to_excel(writer, sheet_name="metrics")
        print("Saved to " + str(path))
