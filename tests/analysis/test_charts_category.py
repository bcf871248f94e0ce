"""The category chart plot_pnl_with_category."""
import datetime as dt
import json
import os
import pathlib
import subprocess
import sys

import pandas as pd
import pytest

from lumora_trader.plugins.analysis import performance as P

from charts_fixtures import figure_in_page, read_both_ways

INSTRUMENTS = {"security": {"G1": ["AAA"], "G2": ["ZZZ", "BBB"]}, "lot": {}, "commission": {}, "slippage": {}}
TIMES = ["2024-01-02 09:30:00", "2024-01-02 09:31:00", "2024-01-02 09:32:00", "2024-01-03 09:30:00",
         "2024-01-03 09:31:00"]


def act(sec, offset, side, no=1):
    return str({"sec": sec, "offset": offset, "side": side, "qty": 1, "close": 1.0, "no": no}) + "|"


ACTIONS = [["", ""], [act("AAA", "OPEN", "LONG"), ""], ["", act("BBB", "OPEN", "SHORT")],
           [act("AAA", "CLOSE", "SHORT"), act("BBB", "CLOSE", "LONG")], ["", ""]]


def close_of(i):
    return [[10.5 + i], [20.5 + i, 30.5 + i]]


def write_result(path, columns=("open", "high", "low", "close", "volume", "trend"), times=TIMES,
                 actions=ACTIONS, extra=None):
    rows = []
    for i, t in enumerate(times):
        row = {"datetime": str([t, t]), "strategy_portfolio_value": str([100 + i, 50])}
        cells = {
            "open": [[10.0 + i], [20.0 + i, 30.0 + i]], "high": [[11.0 + i], [21.0 + i, 31.0 + i]],
            "low": [[9.0 + i], [19.0 + i, 29.0 + i]], "close": close_of(i),
            "volume": [[100 + i], [200 + i, 300 + i]],
            "trend": [["UP" if i % 2 else "DOWN"], ["up", "UP" if i < 2 else None]],
        }
        for c in columns:
            row[c] = str(cells[c])
        row["action"] = str(actions[i])
        for name, values in (extra or {}).items():
            row[name] = str(values[i])
        rows.append(row)
    pd.DataFrame(rows).to_csv(path, index=False)
    return str(path)


def ts(text):
    return pd.Timestamp(text)


def test_full_chart(tmp_path, plots, capsys):
    calls, opened = plots
    path = write_result(tmp_path / "result.csv")
    assert P.plot_pnl_with_category(INSTRUMENTS, path) is None
    out = f"{tmp_path}/pnl_with_category.html"
    assert capsys.readouterr().out == f"Saved to {out}\n"
    assert os.path.exists(out)
    fig, kwargs = calls[0]
    assert kwargs == {"filename": out}  # the export's default opens the page
    assert len(opened) == 1

    names = [t.name for t in fig.data]
    sec = ["G1_AAA", "G2_ZZZ", "G2_BBB"]
    assert names == (
        [f"OHLC_{s}" for s in sec]
        + [n for s in sec for n in (f"CLOSE_UP_{s}", f"ClOSE_DOWN_{s}", f"CLOSE_{s}")]
        + ["pnl"] + [f"Volume_{s}" for s in sec]
        + ["G1_AAA: gw1_AAA_OPEN_LONG", "G2_BBB: gw2_BBB_OPEN_SHORT",
           "G1_AAA: gw1_AAA_CLOSE_LONG|gw2_BBB_CLOSE_SHORT", "G2_BBB: gw1_AAA_CLOSE_LONG|gw2_BBB_CLOSE_SHORT"])
    by_name = {t.name: t for t in fig.data}

    ohlc = by_name["OHLC_G2_BBB"]
    assert list(ohlc.open) == [30.0 + i for i in range(5)] and list(ohlc.close) == [30.5 + i for i in range(5)]
    assert [ts(x) for x in ohlc.x] == [ts(t) for t in TIMES]
    assert (ohlc.yaxis, by_name["pnl"].yaxis, by_name["Volume_G1_AAA"].yaxis) == ("y2", "y", "y3")

    up, down, line = by_name["CLOSE_UP_G1_AAA"], by_name["ClOSE_DOWN_G1_AAA"], by_name["CLOSE_G1_AAA"]
    assert list(up.y) == [11.5, 13.5] and [ts(x) for x in up.x] == [ts(TIMES[1]), ts(TIMES[3])]
    assert list(down.y) == [10.5, 12.5, 14.5]
    assert (up.mode, up.fillcolor, down.fillcolor, up.marker.color) == ("markers", "red", "green", None)
    assert (line.mode, line.marker.color, list(line.y)) == ("lines", "rgba(165,165,165,0.5)", [10.5 + i for i in range(5)])
    # "up" and none are no UP marks; the text "up" stays on the line
    assert list(by_name["CLOSE_UP_G2_ZZZ"].y) == [] and list(by_name["CLOSE_UP_G2_BBB"].y) == [30.5, 31.5]

    vol = by_name["Volume_G2_ZZZ"]
    assert (vol.type, vol.marker.color, list(vol.y)) == ("bar", "blue", [200 + i for i in range(5)])
    pnl = by_name["pnl"]
    assert (pnl.mode, pnl.marker.color, list(pnl.y)) == ("lines", "orange", [150 + i for i in range(5)])

    marks = fig.data[-4:]
    assert [(m.marker.symbol, m.marker.color, m.marker.size, m.marker.line.width) for m in marks] == [
        (0, 0, 10, 2), (1, 1, 10, 2), (2, 2, 10, 2), (2, 2, 10, 2)]
    assert [list(m.y) for m in marks] == [[11.5], [32.5], [13.5], [33.5]]
    assert [[ts(x) for x in m.x] for m in marks] == [[ts(TIMES[1])], [ts(TIMES[2])], [ts(TIMES[3])], [ts(TIMES[3])]]
    assert all(m.mode == "markers" and m.yaxis == "y2" for m in marks)

    layout = fig.layout
    assert layout.title.text == "Strategy 2024-01-02 09:30:00-2024-01-03 09:31:00"
    assert [a.text for a in layout.annotations] == ["Portfolio", "Volume"]
    assert layout.xaxis.rangeslider.visible is False and layout.yaxis2.showgrid is False

    # the page carries the same traces
    html = pathlib.Path(out).read_text(encoding="utf-8")
    at = html.index("[", html.rindex("Plotly.newPlot("))
    data, _ = json.JSONDecoder().raw_decode(html, at)
    assert [d["name"] for d in data] == names


@pytest.mark.parametrize("columns, row1", [
    (("open", "high", "low", "close", "volume"), ["OHLC_"]),
    (("close", "volume", "trend"), ["CLOSE_UP_", "ClOSE_DOWN_", "CLOSE_"]),
    (("close", "volume"), ["close_"]),
])
def test_row_one_by_columns(tmp_path, plots, columns, row1):
    calls, _ = plots
    P.plot_pnl_with_category({"security": {"G1": ["AAA"]}}, write_result(tmp_path / "r.csv", columns),
                             start=dt.datetime(2025, 1, 1))
    names = [t.name for t in calls[0][0].data]
    assert names == [p + "G1_AAA" for p in row1] + ["pnl", "Volume_G1_AAA"]


@pytest.mark.parametrize("columns, error", [(("open", "high", "low", "close"), "volume"),
                                            (("open", "high", "low", "volume"), "close"),
                                            (("volume", "trend"), "close")])
@pytest.mark.parametrize("start", [None, dt.datetime(2025, 1, 1)])  # the second leaves no row
def test_missing_close_or_volume(tmp_path, plots, columns, error, start):
    calls, _ = plots
    with pytest.raises(KeyError, match=error):
        P.plot_pnl_with_category({"security": {"G1": ["AAA"]}}, write_result(tmp_path / "r.csv", columns),
                                 start=start)
    assert not calls


def test_grid_rows_and_secondary_axis(tmp_path, plots):
    calls, _ = plots
    P.plot_pnl_with_category(INSTRUMENTS, write_result(tmp_path / "r.csv"))
    layout = calls[0][0].layout
    top, bottom = layout.yaxis.domain, layout.yaxis3.domain
    assert bottom[0] == 0 and top[1] == 1 and top[0] - bottom[1] == pytest.approx(0.03)
    assert (top[1] - top[0]) / (bottom[1] - bottom[0]) == pytest.approx(0.7 / 0.2)  # prices above the volumes
    assert (layout.yaxis2.overlaying, layout.yaxis2.side, layout.yaxis3.overlaying) == ("y", "right", None)
    assert layout.xaxis.matches == "x2"


def test_category_column_marks_rows(tmp_path, plots):
    calls, _ = plots
    # all-empty texts do not mark; a nested list always does; one non-empty text does
    tags = [["", ""], [[""], [""]], ["", "x"], ["", ""], ["y", ""]]
    path = write_result(tmp_path / "r.csv", extra={"tag": tags})
    P.plot_pnl_with_category(INSTRUMENTS, path, "tag")
    marks = [t for t in calls[0][0].data if ": " in t.name]
    # rows 1, 2 and 4 are marked; row 4 has no action, so its signal text is empty (number 2)
    assert [(m.name, m.marker.symbol) for m in marks] == [
        ("G1_AAA: gw1_AAA_OPEN_LONG", 0), ("G2_BBB: gw2_BBB_OPEN_SHORT", 1)]


def test_window_is_inclusive_and_orders_rows(tmp_path, plots):
    calls, _ = plots
    path = write_result(tmp_path / "r.csv")
    P.plot_pnl_with_category(INSTRUMENTS, path, start=dt.datetime(2024, 1, 2, 9, 31),
                             end=dt.datetime(2024, 1, 2, 9, 32))
    fig = calls[0][0]
    assert [ts(x) for x in fig.data[0].x] == [ts(TIMES[1]), ts(TIMES[2])]
    assert [t.name for t in fig.data if ": " in t.name] == ["G1_AAA: gw1_AAA_OPEN_LONG", "G2_BBB: gw2_BBB_OPEN_SHORT"]
    assert fig.layout.title.text == "Strategy 2024-01-02 09:31:00-2024-01-02 09:32:00"


def test_empty_window_still_writes(tmp_path, plots, capsys):
    calls, _ = plots
    P.plot_pnl_with_category(INSTRUMENTS, write_result(tmp_path / "r.csv"),
                             start=dt.datetime(2024, 2, 1), end=dt.datetime(2024, 1, 1))
    fig = calls[0][0]
    assert len(fig.data) == 3 + 9 + 1 + 3 and all(len(t.x) == 0 for t in fig.data)
    assert capsys.readouterr().out.startswith("Saved to ")


def test_row_time_is_the_greatest_text(tmp_path, plots):
    calls, _ = plots
    rows = [{"datetime": str(["2023-01-03 9:15:00", "2023-01-03 10:00:00"]), "strategy_portfolio_value": "[1, 2]",
             "close": "[[1.0]]", "volume": "[[1]]", "action": "['']"}]
    pd.DataFrame(rows).to_csv(tmp_path / "r.csv", index=False)
    P.plot_pnl_with_category({"security": {"G1": ["AAA"]}}, str(tmp_path / "r.csv"))
    assert [ts(x) for x in calls[0][0].data[0].x] == [ts("2023-01-03 09:15:00")]


def test_codes_listed_twice_and_empty_gateways(tmp_path, plots):
    calls, _ = plots
    P.plot_pnl_with_category({"security": {"G1": [], "G2": ["ZZZ", "ZZZ"]}},
                             write_result(tmp_path / "r.csv", ("close", "volume"), actions=[["", ""]] * 5))
    fig = calls[0][0]
    assert [t.name for t in fig.data] == ["close_G2_ZZZ", "close_G2_ZZZ", "pnl", "Volume_G2_ZZZ", "Volume_G2_ZZZ"]
    # the second position's traces replace the first's: entry [1][1], the gateway's second list entry
    assert list(fig.data[0].y) == [30.5 + i for i in range(5)] == list(fig.data[1].y)


def test_bare_file_name(tmp_path, plots, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_result(tmp_path / "result.csv")
    P.plot_pnl_with_category(INSTRUMENTS, "result.csv")
    assert capsys.readouterr().out == "Saved to ./pnl_with_category.html\n"
    assert (tmp_path / "pnl_with_category.html").exists()


def test_codes_with_underscores_find_their_security(tmp_path, plots):
    calls, _ = plots
    actions = [["", ""], [act("A_B", "OPEN", "LONG"), ""], ["", ""], ["", ""], ["", ""]]
    path = write_result(tmp_path / "r.csv", actions=actions)
    P.plot_pnl_with_category({"security": {"G1": ["A_B"], "G2": ["ZZZ", "BBB"]}}, path)
    mark = calls[0][0].data[-1]
    assert (mark.name, list(mark.y)) == ("G1_A_B: gw1_A_B_OPEN_LONG", [11.5])


def test_many_signal_texts_cycle_marker_symbols(tmp_path, plots):
    calls, _ = plots
    n = 60
    times = [(dt.datetime(2024, 1, 2) + dt.timedelta(minutes=i)).strftime("%Y-%m-%d %H:%M:%S") for i in range(n)]
    actions = [[act("AAA", "OPEN", "LONG", no=i) + "|" * i + act("AAA", f"X{i}", "LONG")] for i in range(n)]
    rows = [{"datetime": str([t]), "strategy_portfolio_value": "[1]", "close": "[[1.0]]", "volume": "[[1]]",
             "action": str(a)} for t, a in zip(times, actions)]
    pd.DataFrame(rows).to_csv(tmp_path / "r.csv", index=False)
    P.plot_pnl_with_category({"security": {"G1": ["AAA"]}}, str(tmp_path / "r.csv"))
    marks = [t for t in calls[0][0].data if ": " in t.name]
    assert len(marks) == 2 * n
    assert [m.marker.color for m in marks[::2]] == list(range(n))
    assert [m.marker.symbol for m in marks[::2]] == [k % 55 for k in range(n)]


@pytest.mark.parametrize("instruments, error", [
    ({"lot": {}}, KeyError),
    ({"security": {"G1": ["AAA"]}}, IndexError),          # a piece of gateway 2
    ({"security": {"G1": ["AAA"], "G2": ["QQQ"]}}, ValueError),  # BBB is not a code of G2
])
def test_instrument_errors(tmp_path, plots, instruments, error):
    calls, _ = plots
    with pytest.raises(error):
        P.plot_pnl_with_category(instruments, write_result(tmp_path / "r.csv"))
    assert not calls


def test_empty_action_cell_in_a_category_row(tmp_path, plots):
    calls, _ = plots
    path = write_result(tmp_path / "r.csv", extra={"tag": [["x"]] * 5})
    df = pd.read_csv(path)
    df.loc[0, "action"] = None
    df.to_csv(path, index=False)
    with pytest.raises(TypeError, match=r"^Argument 'actions' has incorrect type \(expected str, got float\)$"):
        P.plot_pnl_with_category(INSTRUMENTS, path, "tag")
    assert not calls


def test_missing_category_column_is_an_assertion(tmp_path, plots):
    path = write_result(tmp_path / "r.csv")
    with pytest.raises(AssertionError) as info:
        P.plot_pnl_with_category(INSTRUMENTS, path, "nope")
    assert str(info.value) == f"nope is not in {path}!"


def test_missing_category_column_without_assertions(tmp_path):
    path = write_result(tmp_path / "r.csv")
    code = ("from lumora_trader.plugins.analysis import performance as P\n"
            "try:\n"
            f"    P.plot_pnl_with_category({{'security': {{'G1': ['AAA']}}}}, {path!r}, 'nope')\n"
            "except KeyError as e:\n"
            "    print('KeyError', e)\n")
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "KeyError 'nope'"


def test_empty_file_without_start(tmp_path, plots):
    pd.DataFrame(columns=["datetime", "strategy_portfolio_value", "close", "volume", "action"]).to_csv(
        tmp_path / "r.csv", index=False)
    with pytest.raises(IndexError):
        P.plot_pnl_with_category(INSTRUMENTS, str(tmp_path / "r.csv"))


def test_page_shows_the_cells_from_typed_arrays(tmp_path, plots):
    """Prices and times go to the page as typed arrays; the page holds the same values: a missing
    entry as null, every time of the window."""
    times = ["2024-01-02 09:30:00", "2024-01-02 09:31:00.500000", "2024-01-02 09:32:00", "2024-01-03 09:30:00",
             "2024-01-03 09:31:00"]
    path = write_result(tmp_path / "result.csv", columns=("open", "high", "low", "close", "volume"), times=times)
    text = pathlib.Path(path).read_text().replace("[[12.0], [22.0, 32.0]]", "[[None], [22.0, 32.0]]")
    pathlib.Path(path).write_text(text.replace("[[102], [202, 302]]", "[[102], [202, None]]"))
    P.plot_pnl_with_category(INSTRUMENTS, path)
    fig = plots[0][0][0]
    assert fig.data[0].open.dtype == "float64" and str(fig.data[0].x.dtype).startswith("datetime64")

    data, _ = figure_in_page(tmp_path / "pnl_with_category.html")
    by_name = {d["name"]: d for d in data}
    for name in ("OHLC_G1_AAA", "Volume_G2_BBB", "pnl"):
        assert [ts(x) for x in by_name[name]["x"]] == [ts(t) for t in times]
    assert by_name["OHLC_G1_AAA"]["open"] == [10.0, 11.0, None, 13.0, 14.0]
    assert by_name["OHLC_G1_AAA"]["close"] == [10.5 + i for i in range(5)]
    assert by_name["Volume_G2_BBB"]["y"] == [300, 301, None, 303, 304]
    assert by_name["pnl"]["y"] == [150 + i for i in range(5)]


@pytest.mark.parametrize("category, columns", [
    (None, ("open", "high", "low", "close", "volume", "trend")),
    ("action", ("close", "volume")),
    ("flag", ("open", "high", "low", "close", "volume")),
])
def test_native_reading_gives_the_page_of_pandas_reading(tmp_path, plots, monkeypatch, category, columns):
    """The file is read natively; the same file with one text beyond ASCII is left to pandas."""
    flags = [[""], ["x"], [""], [""], ["y"]]

    def write(path, note):
        return write_result(path, columns=columns, extra={"note": [note] * 5, "flag": [str(f) for f in flags]})

    def page(path):
        P.plot_pnl_with_category(INSTRUMENTS, path, category)
        return figure_in_page(pathlib.Path(path).parent / "pnl_with_category.html")[0]

    native, pandas = read_both_ways(tmp_path, monkeypatch, write, page)
    assert native == pandas
