"""The trade monitor plot_signals."""
import ast
import datetime as dt
import webbrowser

import pandas as pd
import plotly.graph_objects as go
import plotly.offline
from plotly.subplots import make_subplots
import pytest

from lumora_trader.plugins.analysis import performance as P

T = ["2024-01-02 09:30:00", "2024-01-02 09:31:00", "2024-01-02 09:32:00", "2024-01-02 09:33:00"]


def act(sec, offset, side):
    return str({"sec": sec, "offset": offset, "side": side, "qty": 1, "close": 99.0, "no": 1}) + "|"


def table(n=4, gateways=((("A",), {}),), signal=None, action=None, extra=None, drop=()):
    """A result table as read from a file: per gateway a list of per-security lists."""
    rows = []
    for i in range(n):
        per = lambda base: [[base + 10 * g + s + i for s in range(len(secs))]  # noqa: E731
                            for g, (secs, _) in enumerate(gateways)]
        row = {
            "datetime": str([T[i % 4]] * len(gateways)),
            "strategy_portfolio_value": str([100 + i] * len(gateways)),
            "open": str(per(10)), "high": str(per(12)), "low": str(per(8)), "close": str(per(11)),
            "volume": str(per(1000)),
        }
        if signal is not None:
            row["signal"] = str(signal[i])
        if action is not None:
            row["action"] = str(action[i])
        for name, values in (extra or {}).items():
            row[name] = str(values[i])
        for c in drop:
            row.pop(c)
        rows.append(row)
    return pd.DataFrame(rows)


def instruments(gateways=((("A",), {}),), names=("G1", "G2", "G3")):
    return {names[g]: {"security": list(secs), "show_fields": fields} for g, (secs, fields) in enumerate(gateways)}


@pytest.fixture(autouse=True)
def no_screen(monkeypatch):
    monkeypatch.setattr(P, "pyautogui", None)
    monkeypatch.setattr(webbrowser, "open", lambda *a, **k: True)


def marks(fig):
    return [a for a in fig.layout.annotations if a.showarrow]


def test_one_security_grid_and_traces():
    data = table()
    before = data.copy()
    fig = P.plot_signals(data, instruments())
    assert isinstance(fig, go.Figure)
    pd.testing.assert_frame_equal(data, before)  # the caller's table is not changed

    assert [a.text for a in fig.layout.annotations] == ["Portfolio Value", "OHLC_G1_A", "Volume_G1_A"]
    assert fig.layout.title.text == "Live trade monitor"
    assert (fig.layout.height, fig.layout.width) == (480, 1280)
    assert fig.layout.yaxis2.showgrid is False and fig.layout.xaxis.rangeslider.visible is False
    assert fig.layout.xaxis2.rangeslider.visible is False and fig.layout.xaxis3.rangeslider.visible is False
    heights = [fig.layout[f"yaxis{'' if r == 1 else r}"].domain for r in (1, 2, 3)]
    sizes = [round(d[1] - d[0], 6) for d in heights]
    assert sizes == [0.45, 0.315, 0.135]

    portfolio, ohlc, volume = fig.data
    assert (portfolio.name, portfolio.mode, portfolio.marker.color) == ("Portfoliio Value", "lines", "blue")
    assert list(portfolio.y) == [100, 101, 102, 103]
    assert [dt.datetime.fromisoformat(x) if isinstance(x, str) else x for x in portfolio.x] == [
        dt.datetime.fromisoformat(t) for t in T]
    assert (ohlc.type, ohlc.name, ohlc.yaxis) == ("candlestick", "OHLC_A", "y2")
    assert list(ohlc.open) == [10, 11, 12, 13] and list(ohlc.close) == [11, 12, 13, 14]
    assert (volume.type, volume.name, volume.marker.color, volume.yaxis) == ("bar", "Volume_A", "pink", "y3")
    assert list(volume.y) == [1000, 1001, 1002, 1003]


def test_no_security():
    fig = P.plot_signals(table(), {})
    assert [a.text for a in fig.layout.annotations] == ["Portfolio Value"]
    assert len(fig.data) == 1 and fig.layout.height == 240
    assert "yaxis2" not in fig.layout.to_plotly_json()


def test_rows_of_securities_across_gateways():
    gws = ((("s1", "s2"), {}), (("t1",), {}))
    fig = P.plot_signals(table(gateways=gws), instruments(gws))
    assert [a.text for a in fig.layout.annotations] == [
        "Portfolio Value", "OHLC_G1_s1", "Volume_G1_s1", "OHLC_G1_s2", "Volume_G1_s2", "OHLC_G2_t1", "Volume_G2_t1"]
    assert [(t.name, t.yaxis) for t in fig.data[1:]] == [
        ("OHLC_s1", "y2"), ("Volume_s1", "y3"), ("OHLC_s2", "y4"), ("Volume_s2", "y5"),
        ("OHLC_t1", "y6"), ("Volume_t1", "y7")]
    assert list(fig.data[5].close) == [21, 22, 23, 24]  # gateway 2, security 0
    assert fig.layout.height == 240 * 4


def test_rows_lacking_data_are_skipped_per_security():
    gws = ((("A", "B"), {"ma": [{"func": go.Scatter, "style": {}, "pos": 1}] * 2}),)
    data = table(gateways=gws, extra={"ma": [[[1.0, 2.0]], [[None, 3.0]], [[4.0, 5.0]], [[6.0, 7.0]]]},
                 signal=[[[1, 1]]] * 4)
    data.loc[1, "close"] = "[[12, None]]"
    data.loc[2, "open"] = "[[nan, 13]]"
    fig = P.plot_signals(data, instruments(gws))
    traces = {t.name: t for t in fig.data}
    assert list(traces["OHLC_A"].close) == [11, 12, 14]
    assert [str(x)[-8:] for x in traces["OHLC_A"].x] == ["09:30:00", "09:31:00", "09:33:00"]
    assert list(traces["OHLC_B"].close) == [12, 14, 15]
    # the none field entry stays in the kept row
    assert list(traces["ma_G1_A"].y) == [1.0, None, 6.0]
    assert len(marks(fig)) == 6


@pytest.mark.parametrize("code, expected", [
    (1, ("Entry Long", "green", "top", 30)),
    (1.0, ("Entry Long", "green", "top", 30)),
    (-1, ("Entry Short", "red", "bottom", -30)),
    (10, ("Exit Short", "green", "top", 30)),
    (-10, ("Exit Long", "red", "bottom", -30)),
    (0, None), (2, None), (None, None), ("1", None),
])
def test_signal_marks(code, expected):
    fig = P.plot_signals(table(signal=[[[code]]] * 4), instruments())
    found = marks(fig)
    if expected is None:
        assert not found
        return
    assert len(found) == 4
    m = found[1]
    assert (m.hovertext, m.arrowcolor, m.yanchor, m.ay) == expected
    assert (m.x, m.y, m.ax, m.text) == (T[1], 12, 0, None)
    assert (m.arrowhead, m.arrowsize, m.arrowwidth, m.align, m.borderwidth, m.opacity) == (1, 1, 2, "left", 2, 1.0)
    assert (m.xref, m.yref) == ("x2", "y2")


@pytest.mark.parametrize("side, offset, expected", [
    ("LONG", "OPEN", ("Entry Long", "#CFECEC", "green", "top", -20, 30)),
    ("SHORT", "OPEN", ("Entry Short", "#ffb3b3", "red", "bottom", 20, -30)),
    ("LONG", "CLOSE", ("Exit Short", "#CFECEC", "green", "top", -20, 30)),
    ("SHORT", "CLOSE", ("Exit Long", "#ffb3b3", "red", "bottom", 20, -30)),
    ("BUY", "OPEN", None), ("LONG", "HOLD", None),
])
def test_action_marks(side, offset, expected):
    actions = [[""], [act("A", offset, side)], [""], [""]]
    fig = P.plot_signals(table(action=actions), instruments())
    found = marks(fig)
    if expected is None:
        assert not found
        return
    (m,) = found
    assert (m.text, m.bgcolor, m.bordercolor, m.yanchor, m.ax, m.ay) == expected
    assert (m.font.color, m.font.size, m.font.family) == (expected[2], 15, "Courier New, monospace")
    assert (m.x, m.y, m.arrowcolor, m.hovertext) == (T[1], 12, "#636363", None)


def test_marks_of_one_row_and_their_order():
    gws = ((("AB", "ABC"), {}),)
    actions = [[act("ABC", "OPEN", "LONG")], [act("AB", "OPEN", "LONG") + act("AB", "CLOSE", "SHORT")],
               ["||" + act("ABC", "CLOSE", "LONG")], [""]]
    fig = P.plot_signals(table(gateways=gws, action=actions, signal=[[[0, 0]], [[-1, 0]], [[0, 0]], [[0, 0]]]),
                         instruments(gws))
    found = [(m.xref, m.x, m.hovertext or m.text) for m in marks(fig)]
    assert found == [("x2", T[1], "Entry Short"), ("x2", T[1], "Entry Long"), ("x2", T[1], "Exit Long"),
                     ("x4", T[0], "Entry Long"), ("x4", T[2], "Exit Short")]


def test_mark_x_is_the_gateways_own_time():
    gws = ((("A",), {}), (("B",), {}))
    data = table(gateways=gws, signal=[[[1], [1]]] * 4)
    data.loc[0, "datetime"] = str(["2024-01-02 09:30:00", "2024-01-02 09:35:00"])
    fig = P.plot_signals(data, instruments(gws))
    assert [m.x for m in marks(fig)][0] == "2024-01-02 09:30:00"
    assert str(fig.data[0].x[0]).replace("T", " ")[:19] == "2024-01-02 09:35:00"


@pytest.mark.parametrize("actions, error", [
    ([["{'sec': 'A' |"]] * 4, SyntaxError),
    ([[str({"offset": "OPEN", "side": "LONG", "x": "A"}) + "|"]] * 4, KeyError),
    ([[None]] * 4, TypeError),
    ([["   |A"]] * 4, SyntaxError),
])
def test_action_errors(actions, error):
    with pytest.raises(error):
        P.plot_signals(table(action=actions), instruments())


def test_extra_fields_style_and_placement():
    style = {"mode": "lines"}
    seen = []

    def width(frame):
        seen.append(frame)
        return 3

    fields = {"ma": [{"func": go.Scatter, "style": style, "style_func": {"line_width": width}, "pos": 1}],
              "rsi": [{"func": go.Scatter, "style": {}, "pos": 2.0}],
              "hidden": [{"func": go.Scatter, "style": {}, "style_func": None, "pos": "1"}]}
    gws = ((("A",), fields),)
    data = table(extra={"ma": [[[1.5]]] * 4, "rsi": [[[50]]] * 4, "hidden": [[[0]]] * 4})
    fig = P.plot_signals(data, instruments(gws))
    traces = {t.name: t for t in fig.data}
    assert set(traces) == {"Portfoliio Value", "OHLC_A", "Volume_A", "ma_G1_A", "rsi_G1_A"}
    assert (traces["ma_G1_A"].yaxis, traces["ma_G1_A"].mode, traces["ma_G1_A"].line.width) == ("y2", "lines", 3)
    assert traces["rsi_G1_A"].yaxis == "y3" and list(traces["rsi_G1_A"].y) == [50] * 4
    assert style == {"mode": "lines", "line_width": 3}  # stays in the caller's mapping
    frame = seen[0]
    assert list(frame.columns) == list(data.columns) and frame.loc[0, "ma"] == [[1.5]]


@pytest.mark.parametrize("entry, error, message", [
    ({"func": go.Scatter, "style": None, "pos": 1}, TypeError, "argument after ** must be a mapping, not NoneType"),
    ({"func": go.Scatter, "style": {"x": 1}, "pos": 1}, TypeError,
     "function() got multiple values for keyword argument 'x'"),
    ({"func": go.Scatter, "pos": 1}, KeyError, "'style'"),
    ({"func": go.Scatter, "style": {}}, KeyError, "'pos'"),
])
def test_extra_field_entry_errors(entry, error, message):
    gws = ((("A",), {"ma": [entry]}),)
    with pytest.raises(error) as info:
        P.plot_signals(table(extra={"ma": [[[1]]] * 4}), instruments(gws))
    assert str(info.value) == message


def test_field_that_is_not_a_column():
    gws = ((("A",), {"nope": [{"func": go.Scatter, "style": {}, "pos": 1}]}),)
    data = table()
    with pytest.raises(ValueError) as info:
        P.plot_signals(data, instruments(gws))
    assert str(info.value) == f"nope is NOT a column tag in `data`({data.columns})."
    # without a kept row the name is never checked
    fig = P.plot_signals(table().iloc[:0], instruments(gws))
    assert [len(t.x) for t in fig.data] == [0, 0, 0, 0]


@pytest.mark.parametrize("change, error", [
    ({"datetime": "['2024-01-02 09:30:00', None]"}, TypeError),
    ({"datetime": "[]"}, ValueError),
    ({"strategy_portfolio_value": "[None]"}, TypeError),
    ({"open": "NaN"}, ValueError),
])
def test_cell_errors(change, error):
    data = table()
    for column, text in change.items():
        data.loc[0, column] = text
    with pytest.raises(error):
        P.plot_signals(data, instruments())


@pytest.mark.parametrize("save_path, written", [(None, None), ("", None), ("{d}", "{d}/signals.html"),
                                                ("{d}/", "{d}//signals.html")])
def test_output(tmp_path, capsys, monkeypatch, save_path, written):
    calls = []
    real = plotly.offline.plot
    monkeypatch.setattr(plotly.offline, "plot", lambda fig, **kw: calls.append(kw) or real(fig, **kw))
    fig = P.plot_signals(table(), instruments(), None if save_path is None else save_path.format(d=tmp_path))
    assert isinstance(fig, go.Figure)
    if written is None:
        assert not calls and capsys.readouterr().out == ""
        return
    path = written.format(d=tmp_path)
    assert calls == [{"filename": path}]
    assert capsys.readouterr().out == f"Saved to {path}\n"
    assert (tmp_path / "signals.html").exists()


class Screen:
    def __init__(self, *size):
        self.value = size

    def size(self):
        return self.value


@pytest.mark.parametrize("size, expected", [
    ((1000, 900), (1000, 600)),
    ((1000, 900, 1), "too many values to unpack (expected 2)"),
    ((1000,), "need more than 1 value to unpack"),
])
def test_screen_size(monkeypatch, size, expected):
    monkeypatch.setattr(P, "pyautogui", Screen(*size))
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            P.plot_signals(table(), instruments())
        assert str(info.value) == expected
    else:
        fig = P.plot_signals(table(), instruments())
        assert (fig.layout.width, fig.layout.height) == expected


def test_four_plots_height_and_missing_columns():
    gws = ((("A", "B", "C"), {}),)
    assert P.plot_signals(table(gateways=gws), instruments(gws)).layout.height == 960
    with pytest.raises(KeyError):
        P.plot_signals(table(drop=("volume",)), instruments())
    with pytest.raises(KeyError):
        P.plot_signals(table(), {"G1": {"security": ["A"]}})


SIGNAL_LOOK = {1: ("Entry Long", "green", "top", 30), -1: ("Entry Short", "red", "bottom", -30),
               10: ("Exit Short", "green", "top", 30), -10: ("Exit Long", "red", "bottom", -30)}
ACTION_LOOK = {("LONG", "OPEN"): ("Entry Long", "#CFECEC", "green", "top", -20, 30),
               ("SHORT", "OPEN"): ("Entry Short", "#ffb3b3", "red", "bottom", 20, -30),
               ("LONG", "CLOSE"): ("Exit Short", "#CFECEC", "green", "top", -20, 30),
               ("SHORT", "CLOSE"): ("Exit Long", "#ffb3b3", "red", "bottom", 20, -30)}


def signal_record(x, y, code):
    label, colour, anchor, ay = SIGNAL_LOOK[code]
    return dict(x=x, y=y, hovertext=label, yanchor=anchor, showarrow=True, arrowhead=1, arrowsize=1,
                arrowwidth=2, arrowcolor=colour, ax=0, ay=ay, align="left", borderwidth=2, opacity=1.0)


def action_record(x, y, side, offset):
    label, bg, colour, anchor, ax, ay = ACTION_LOOK[side, offset]
    return dict(x=x, y=y, text=label, yanchor=anchor, showarrow=True, arrowhead=1, arrowsize=1, arrowwidth=2,
                arrowcolor="#636363", ax=ax, ay=ay, font=dict(size=15, color=colour, family="Courier New, monospace"),
                align="left", bordercolor=colour, borderwidth=2, bgcolor=bg, opacity=1.0)


def test_marks_equal_the_figure_built_one_annotation_at_a_time():
    gws = ((("A", "B"), {}), (("C",), {}))
    signal = [[[1, -10], [0]], [[0, 10], [-1]], [[None, 0], [1]], [[-1, 1], [10]]]
    action = [[act("A", "OPEN", "LONG"), ""], ["", act("C", "OPEN", "SHORT")],
              [act("B", "CLOSE", "SHORT") + act("A", "CLOSE", "LONG"), act("C", "CLOSE", "LONG")], ["", ""]]
    data = table(gateways=gws, signal=signal, action=action)
    fig = P.plot_signals(data, instruments(gws))

    # The same figure built the plain way: every mark added to its row on its own.
    close = lambda i, g, s: 11 + 10 * g + s + i  # noqa: E731 - the fixture's close entry
    expected = {}  # row -> records, signal marks of all rows first, then action marks
    for k, (g, s, code) in enumerate([(0, 0, "A"), (0, 1, "B"), (1, 0, "C")]):
        sig = [signal_record(T[i], close(i, g, s), signal[i][g][s]) for i in range(4) if signal[i][g][s] in SIGNAL_LOOK]
        acts = [action_record(T[i], close(i, g, s), side, offset)
                for i in range(4) for (sec, offset, side) in [(r["sec"], r["offset"], r["side"]) for r in
                                                                [ast.literal_eval(p) for p in action[i][g].split("|") if p]]
                if sec == code]
        expected[2 + 2 * k] = sig + acts
    row_height = (1 - 0.05 * 4) / 4
    titles = ["Portfolio Value"] + [f"{kind}_{gw}_{s}" for gw, s in (("G1", "A"), ("G1", "B"), ("G2", "C"))
                                     for kind in ("OHLC", "Volume")]
    old = make_subplots(rows=7, cols=1, shared_xaxes=False, vertical_spacing=0.05, subplot_titles=titles,
                        row_heights=[row_height] + [row_height * 0.7, row_height * 0.3] * 3)
    def fresh(trace):  # the trace as made, before the grid gave it its axes
        props = trace.to_plotly_json()
        del props["xaxis"], props["yaxis"]
        return type(trace)(props)

    old.add_trace(fresh(fig.data[0]), row=1, col=1)
    old.update_xaxes(row=1, col=1, rangeslider_visible=False)
    for k in range(3):
        row = 2 + 2 * k
        old.add_trace(fresh(fig.data[1 + 2 * k]), row=row, col=1)
        for record in expected[row]:
            old.add_annotation(row=row, col=1, **record)
        old.update_xaxes(row=row, col=1, rangeslider_visible=False)
        old.add_trace(fresh(fig.data[2 + 2 * k]), row=row + 1, col=1)
        old.update_xaxes(row=row + 1, col=1, rangeslider_visible=False)
    old.layout.update(title="Live trade monitor")
    old.layout.update(height=240 * 4, width=1280)
    old.update(layout_xaxis_rangeslider_visible=False)
    old.layout.yaxis2.showgrid = False

    assert sum(len(v) for v in expected.values()) == 13
    assert fig.to_json() == old.to_json()


@pytest.mark.parametrize("securities", [1, 9, 10, 11, 19, 20, 40])
def test_grid_spacing_is_capped_where_the_library_needs_it(securities):
    gws = ((tuple(f"S{k}" for k in range(securities)), {}),)
    fig = P.plot_signals(table(gateways=gws), instruments(gws))
    rows = 2 * securities + 1
    spacing = 0.05 if securities <= 10 else 1 / (rows - 1)
    tops = [fig.layout[f"yaxis{'' if r == 1 else r}"].domain[1] for r in range(1, rows + 1)]
    bottoms = [fig.layout[f"yaxis{'' if r == 1 else r}"].domain[0] for r in range(1, rows + 1)]
    assert [round(b - t, 9) for b, t in zip(bottoms, tops[1:])] == [round(spacing, 9)] * (rows - 1)
    assert fig.layout.height == 240 * (securities + 1) and len(fig.data) == 1 + 2 * securities
    if securities <= 10:  # drawn exactly as the uncapped grid
        heights = (1 - 0.05 * (securities + 1)) / (securities + 1)
        plain = make_subplots(rows=rows, cols=1, vertical_spacing=0.05,
                              row_heights=[heights] + [heights * 0.7, heights * 0.3] * securities)
        assert [fig.layout[f"yaxis{'' if r == 1 else r}"].domain for r in range(1, rows + 1)] == [
            plain.layout[f"yaxis{'' if r == 1 else r}"].domain for r in range(1, rows + 1)]
