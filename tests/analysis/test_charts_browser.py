"""Each chart function's written page, opened in a real headless browser: it draws (the plot
container and its SVG are in the rendered page) and logs no script error."""
import re
import webbrowser

import pandas as pd
import pytest

from lumora_trader.plugins.analysis import performance as P

from charts_fixtures import render
from test_charts_category import INSTRUMENTS, write_result as write_category_result
from test_charts_monthly import write_stats
from test_charts_signals import act, instruments, table


@pytest.fixture(autouse=True)
def no_viewer(monkeypatch):
    monkeypatch.setattr(webbrowser, "open", lambda *a, **k: True)
    monkeypatch.setattr(P, "pyautogui", None)


def pnl_page(tmp_path):
    rows = pd.DataFrame({"datetime": [str([f"2024-01-02 09:3{i}:00"]) for i in range(4)],
                         "strategy_portfolio_value": [str([v]) for v in (100, 50, 1000, 900)]})
    rows.to_csv(tmp_path / "r.csv", index=False)
    P.plot_pnl(str(tmp_path / "r.csv"))
    return tmp_path / "pnl_P&L.html"


def category_page(tmp_path):
    P.plot_pnl_with_category(INSTRUMENTS, write_category_result(tmp_path / "result.csv"))
    return tmp_path / "pnl_with_category.html"


def signals_page(tmp_path):
    actions = [[""], [act("A", "OPEN", "LONG")], [""], [act("A", "CLOSE", "SHORT")]]
    P.plot_signals(table(signal=[[[1]], [[0]], [[-1]], [[0]]], action=actions), instruments(), str(tmp_path))
    return tmp_path / "signals.html"


def monthly_page(tmp_path):
    P.plot_monthly_pnl(write_stats(tmp_path / "stats.xlsx"))
    return tmp_path / "monthly_pnl.html"


@pytest.mark.parametrize("write", [pnl_page, category_page, signals_page, monthly_page])
def test_written_page_draws_in_a_browser(tmp_path, write, capsys):
    page = write(tmp_path)
    dom, console = render(page, tmp_path)
    assert re.search(r'<div id="[0-9a-f-]+" class="plotly-graph-div[^"]*js-plotly-plot', dom), dom[-2000:]
    assert 'class="main-svg"' in dom
    assert "cartesianlayer" in dom  # the axes and traces were drawn, not only the empty frame
    assert console == []
