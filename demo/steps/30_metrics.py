"""Performance metrics on one year of simulated daily returns and a handful of trades."""
import numpy as np
import pandas as pd

from lumora_trader.plugins.analysis import metrics

TITLE = "Performance metrics: ratios, rolling drawdown, sessions, holding periods, percentiles"


def run(output_dir):
    days = pd.bdate_range("2024-01-01", periods=252)
    rng = np.random.default_rng(8)
    benchmark = pd.Series(rng.normal(0.0003, 0.010, len(days)), index=days)
    strategy = benchmark * 0.6 + pd.Series(rng.normal(0.0004, 0.006, len(days)), index=days)
    portfolio_value = 1_000_000 * (1 + strategy).cumprod()

    print(f"Sharpe Ratio       {metrics.sharpe_ratio(strategy, 252):8.4f}")
    print(f"Information Ratio  {metrics.information_ratio(strategy, benchmark, 252):8.4f}")
    print(f"M2 Ratio           {metrics.modigliani_ratio(strategy, benchmark, 252):8.4f}")
    drawdown = metrics.rolling_maximum_drawdown(portfolio_value, 252)
    print(f"Rolling MDD        {drawdown.iloc[-1]:8.4f}  (deepest on {drawdown.idxmin():%Y-%m-%d})")
    path = output_dir / "rolling_drawdown.csv"
    drawdown.to_csv(path)
    print(f"Saved to {path}")

    trades = pd.DataFrame({
        "open_datetime": ["2024-03-04 09:15:00", "2024-03-04 13:42:10", "2024-03-05 10:31:00"],
        "close_datetime": ["2024-03-04 10:00:30", "2024-03-05 09:29:59", "2024-03-05 10:31:00"],
        "pnl": [1250.0, -430.0, 0.0],
    })
    trades["open_session"] = trades["open_datetime"].str[11:].map(metrics.convert_time)
    trades["close_session"] = trades["close_datetime"].str[11:].map(metrics.convert_time)
    trades["holding_period"] = trades.apply(metrics.holding_period, axis=1)
    print(trades.to_string(index=False))
    aggregators = [metrics.percentile(p) for p in (5, 50, 95)]
    print(trades["pnl"].agg(["sum", "mean"] + aggregators).to_string())
