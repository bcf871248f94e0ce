"""The monthly P&L chart plot_monthly_pnl, drawn from a statistics workbook."""
import pathlib

import pandas as pd
import pytest

from lumora_trader.plugins.analysis import performance as P

TRADE_COLUMNS = ["security", "open_datetime", "close_datetime", "open_time", "close_time", "close_at_open",
                 "close_at_close", "side", "qty", "pnl", "open_session", "close_session", "holding_period",
                 "date"]


def trades(rows):
    """Trade records as the statistics write them: (close date, pnl) per trade."""
    out = []
    for i, (day, pnl) in enumerate(rows):
        out.append({"security": "AAA", "open_datetime": f"{day} 09:30:00", "close_datetime": f"{day} 15:00:00",
                    "open_time": "09:30:00", "close_time": "15:00:00", "close_at_open": 10.0,
                    "close_at_close": 10.0 + pnl, "side": "LONG", "qty": 1, "pnl": pnl,
                    "open_session": "09:30-10:00", "close_session": "14:30-15:00",
                    "holding_period": "0 days 05:30:00", "date": pd.Timestamp(day)})
    return pd.DataFrame(out, columns=TRADE_COLUMNS)


ROWS = [("2024-01-05", 100.0), ("2024-01-31", -30.0), ("2024-03-01", 50.0), ("2024-03-20", -20.0)]


def write_stats(path):
    every = trades(ROWS)
    with pd.ExcelWriter(path) as writer:
        every.to_excel(writer, sheet_name="total_trades", index=False)
        every[every.pnl > 0].to_excel(writer, sheet_name="win_trades", index=False)
        every[every.pnl < 0].to_excel(writer, sheet_name="loss_trades", index=False)
        pd.DataFrame({"metric": ["sum"], "value": [100.0]}).to_excel(writer, sheet_name="total_trades_summary",
                                                                      index=False)
    return str(path)


@pytest.mark.parametrize("target, heights", [
    ("total_trades", [70.0, 0.0, 30.0]),
    ("win_trades", [100.0, 0.0, 50.0]),
    ("loss_trades", [-30.0, 0.0, -20.0]),
])
def test_monthly_bars(tmp_path, plots, capsys, target, heights):
    calls, opened = plots
    stats = write_stats(tmp_path / "stats.xlsx")
    assert P.plot_monthly_pnl(stats, target) is None
    out = f"{tmp_path}/monthly_pnl.html"
    assert capsys.readouterr().out == f"Saved to {out}\n"
    fig, kwargs = calls[0]
    assert kwargs == {"filename": out} and len(opened) == 1
    (bars,) = fig.data
    assert bars.type == "bar" and list(bars.y) == heights
    assert [pd.Timestamp(x) for x in bars.x] == [pd.Timestamp(d) for d in ("2024-01-31", "2024-02-29", "2024-03-31")]
    assert fig.layout.title.text == "Monthly P&L" and fig.layout.bargap == 0.2
    assert fig.layout.xaxis.rangeslider.visible is False
    assert "2024-02-29" in pathlib.Path(out).read_text(encoding="utf-8")


def test_default_sheet_bare_name_and_overwrite(tmp_path, plots, capsys, monkeypatch):
    calls, _ = plots
    monkeypatch.chdir(tmp_path)
    write_stats(tmp_path / "stats.xlsx")
    (tmp_path / "monthly_pnl.html").write_text("old")
    P.plot_monthly_pnl("stats.xlsx")
    P.plot_monthly_pnl(stats_path="stats.xlsx", target="total_trades")
    assert capsys.readouterr().out == "Saved to ./monthly_pnl.html\n" * 2
    assert list(calls[0][0].data[0].y) == [70.0, 0.0, 30.0]
    assert (tmp_path / "monthly_pnl.html").read_text(encoding="utf-8") != "old"


@pytest.mark.parametrize("target, error", [("total_trades_summary", KeyError), ("missing", ValueError)])
def test_sheet_errors(tmp_path, plots, capsys, target, error):
    calls, _ = plots
    with pytest.raises(error):
        P.plot_monthly_pnl(write_stats(tmp_path / "stats.xlsx"), target)
    assert not calls and capsys.readouterr().out == ""


def test_workbook_written_by_the_statistics(tmp_path, plots, capsys):
    """The chart reads the trade sheet that PerformanceCTA.save writes."""
    import json
    import shutil
    import warnings
    from pathlib import Path

    data = Path(__file__).resolve().parents[2] / "demo" / "data"
    result = tmp_path / "result.csv"
    shutil.copyfile(data / "strategy_result.csv", result)
    instruments = json.loads((data / "strategy_instruments.json").read_text())
    cta = P.PerformanceCTA(instruments, str(result))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        cta.calc_statistics()
        cta.save()
    capsys.readouterr()
    P.plot_monthly_pnl(str(tmp_path / "stats.xlsx"))
    assert capsys.readouterr().out == f"Saved to {tmp_path}/monthly_pnl.html\n"
    sheet = pd.read_excel(tmp_path / "stats.xlsx", sheet_name="total_trades")
    months = sheet.groupby(sheet["date"].dt.to_period("M"))["pnl"].sum()
    calls, _ = plots
    (bars,) = calls[0][0].data
    assert list(bars.y) == pytest.approx(list(months))
    assert [pd.Timestamp(x).strftime("%Y-%m") for x in bars.x] == [str(p) for p in months.index]
