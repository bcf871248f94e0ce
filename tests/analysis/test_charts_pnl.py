"""The equity-curve chart plot_pnl."""
import datetime as dt
import pathlib

import pandas as pd
import pytest

from lumora_trader.plugins.analysis import performance as P

from charts_fixtures import figure_in_page, read_both_ways

T0 = dt.datetime(2024, 1, 2, 9, 30)


def write_result(path, times, values, gateways=1):
    """A result file: one row per (time, value); the value is split over the gateways."""
    rows = []
    for t, v in zip(times, values):
        stamp = t if isinstance(t, str) else t.strftime("%Y-%m-%d %H:%M:%S")
        share = [v] + [0] * (gateways - 1)
        rows.append({"datetime": str([stamp] * gateways), "strategy_portfolio_value": str(share),
                     "close": str([[1.0]] * gateways)})
    pd.DataFrame(rows, columns=["datetime", "strategy_portfolio_value", "close"]).to_csv(path, index=False)
    return str(path)


def stamps(n, step=dt.timedelta(minutes=1)):
    return [T0 + i * step for i in range(n)]


def test_worked_example(tmp_path, plots, capsys):
    calls, opened = plots
    path = write_result(tmp_path / "result.csv", stamps(4), [100, 50, 1000, 900])
    assert P.plot_pnl(path) is None
    out = tmp_path / "pnl_P&L.html"
    assert capsys.readouterr().out == f"Saved to {out}\n"
    assert out.exists() and not opened

    fig, kwargs = calls[0]
    assert kwargs == {"filename": str(out), "auto_open": False}
    texts = [f"2024-01-02 09:3{i}:00" for i in range(4)]
    line, nominal, percentage, bars = fig.data
    assert (line.type, line.mode, line.name) == ("scatter", "lines+markers", "Portfolio value")
    assert list(line.x) == texts and list(line.y) == [100, 50, 1000, 900]
    assert (nominal.name, list(nominal.x), list(nominal.y)) == (
        "Nominal MDD -100.00(-10.00%)", [texts[3], texts[2]], [900, 1000])
    assert (percentage.name, list(percentage.x), list(percentage.y)) == (
        "Percentage MDD -50.00(-50.00%)", [texts[1], texts[0]], [50, 100])
    assert nominal.mode == percentage.mode == "markers"
    assert (bars.type, bars.name, bars.marker.color) == ("bar", "1min 950, -100; 1, 2, 3", "red")
    assert list(bars.x) == texts[1:] and list(bars.y) == [-50, 950, -100]
    assert [t.xaxis for t in fig.data] == ["x", "x", "x", "x2"]
    assert [a.text for a in fig.layout.annotations] == ["Portfolio P&L", "Daily P&L"]
    assert fig.layout.title.text == "P&L" and fig.layout.bargap == 0
    assert fig.layout.xaxis.rangeslider.visible is False

    # The page carries the same figure.
    data, layout = figure_in_page(out)
    assert [d["name"] for d in data] == [t.name for t in fig.data]
    assert data[1]["x"] == [texts[3], texts[2]] and data[3]["y"] == [-50, 950, -100]
    assert layout["title"]["text"] == "P&L"


@pytest.mark.parametrize("values, nominal, percentage", [
    ([1, 2, 3], "Nominal MDD 0.00(0.00%)", "Percentage MDD 0.00(0.00%)"),
    # two equally deep falls: the earlier end; the peak before it
    ([10, 5, 10, 5], "Nominal MDD -5.00(-50.00%)", "Percentage MDD -5.00(-50.00%)"),
    # a first value of 0: the first ratio is not a number and wins
    ([0, 5, 3], "Nominal MDD -2.00(-40.00%)", "Percentage MDD 0.00(nan%)"),
])
def test_drawdown_labels(tmp_path, plots, values, nominal, percentage):
    calls, _ = plots
    P.plot_pnl(write_result(tmp_path / "r.csv", stamps(len(values)), values))
    fig = calls[0][0]
    assert (fig.data[1].name, fig.data[2].name) == (nominal, percentage)


def test_drawdown_positions_of_equal_falls(tmp_path, plots):
    calls, _ = plots
    P.plot_pnl(write_result(tmp_path / "r.csv", stamps(4), [10, 5, 10, 5]))
    nominal = calls[0][0].data[1]
    assert list(nominal.x) == ["2024-01-02 09:31:00", "2024-01-02 09:30:00"]


def test_row_time_is_the_latest_parsed_time_and_value_the_sum(tmp_path, plots):
    calls, _ = plots
    pd.DataFrame({
        "datetime": ["['2023-01-03 9:15:00', '2023-01-03 10:00:00']",
                     "['2023-01-03 10:01:00', '2023-01-03 10:00:30.500000']"],
        "strategy_portfolio_value": ["[100, 50]", "[100.5, 0]"],
    }).to_csv(tmp_path / "r.csv", index=False)
    P.plot_pnl(str(tmp_path / "r.csv"))
    line = calls[0][0].data[0]
    assert list(line.x) == ["2023-01-03 10:00:00", "2023-01-03 10:01:00"]
    assert list(line.y) == [150.0, 100.5]


def test_plain_number_values_are_read_as_floats(tmp_path, plots):
    calls, _ = plots
    pd.DataFrame({"datetime": ["['2023-01-03 10:00:00']", "['2023-01-03 10:01:00']"],
                  "strategy_portfolio_value": [7, 9]}).to_csv(tmp_path / "r.csv", index=False)
    P.plot_pnl(str(tmp_path / "r.csv"))
    assert list(calls[0][0].data[0].y) == [7.0, 9.0]


def test_fraction_of_a_second_shows_only_where_it_is_not_zero(tmp_path, plots):
    calls, _ = plots
    times = ["2024-01-02 09:30:00.250000", "2024-01-02 09:30:01"]
    P.plot_pnl(write_result(tmp_path / "r.csv", times, [1, 2]))
    assert list(calls[0][0].data[0].x) == ["2024-01-02 09:30:00.250000", "2024-01-02 09:30:01"]


def test_daily_keeps_the_last_row_of_each_date(tmp_path, plots):
    calls, _ = plots
    hours = dt.timedelta(hours=8)
    times = stamps(6, hours)  # 09:30, 17:30, 01:30+1, 09:30+1, 17:30+1, 01:30+2
    path = write_result(tmp_path / "r.csv", times, [1, 2, 3, 4, 5, 6])
    P.plot_pnl(path, freq="daily")
    line, _, _, bars = calls[0][0].data
    assert list(line.y) == [2, 5, 6]
    assert bars.name == "daily 3, 1; 2, 0, 2"
    P.plot_pnl(path, freq="Daily")
    assert len(calls[1][0].data[0].y) == 6 and calls[1][0].data[3].name.startswith("Daily ")


def test_daily_with_an_end_inside_a_date_drops_that_date(tmp_path, plots):
    calls, _ = plots
    times = [T0, T0 + dt.timedelta(hours=1), T0 + dt.timedelta(days=1), T0 + dt.timedelta(days=1, hours=1),
             T0 + dt.timedelta(days=2)]
    path = write_result(tmp_path / "r.csv", times, [1, 2, 3, 4, 5])
    P.plot_pnl(path, freq="daily", end=T0 + dt.timedelta(days=1, minutes=30))
    # 2024-01-03's kept row (10:30) lies after the end; only one row would stay: too short
    assert not calls


def test_window_bounds_are_included(tmp_path, plots):
    calls, _ = plots
    times = stamps(5)
    P.plot_pnl(write_result(tmp_path / "r.csv", times, [1, 2, 3, 4, 5]), times[1], times[3])
    assert list(calls[0][0].data[0].y) == [2, 3, 4]


def test_rows_out_of_order_outside_the_default_window_are_dropped(tmp_path, plots):
    calls, _ = plots
    times = [T0 + dt.timedelta(minutes=m) for m in (5, 1, 7, 9, 8)]
    P.plot_pnl(write_result(tmp_path / "r.csv", times, [1, 2, 3, 4, 5]))
    assert list(calls[0][0].data[0].y) == [1, 3, 5]


@pytest.mark.parametrize("times, window", [
    (stamps(1), {}),
    (stamps(3), {"start": T0 + dt.timedelta(minutes=2)}),
    (stamps(3), {"start": T0 + dt.timedelta(minutes=2), "end": T0}),
])
def test_too_short_prints_and_writes_nothing(tmp_path, plots, capsys, times, window):
    calls, _ = plots
    P.plot_pnl(write_result(tmp_path / "r.csv", times, range(len(times))), **window)
    assert capsys.readouterr().out == "backtest period is NOT long enough to display daily pnl\n"
    assert not calls and not list(tmp_path.glob("*.html"))


def test_bare_file_name_and_title_with_a_folder(tmp_path, plots, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_result(tmp_path / "result.csv", stamps(3), [1, 2, 3])
    (tmp_path / "pnl_sub").mkdir()
    P.plot_pnl("result.csv", title="sub/x")
    assert capsys.readouterr().out == "Saved to ./pnl_sub/x.html\n"
    assert (tmp_path / "pnl_sub" / "x.html").exists()


def test_auto_open_is_handed_to_the_export(tmp_path, plots):
    calls, opened = plots
    P.plot_pnl(write_result(tmp_path / "r.csv", stamps(2), [1, 2]), auto_open=True)
    assert calls[0][1]["auto_open"] is True and len(opened) == 1


@pytest.mark.parametrize("cells, error", [
    ({"datetime": ["[]"], "strategy_portfolio_value": ["[1]"]}, ValueError),
    ({"datetime": ["['2024-01-02 09:30:00', None]"], "strategy_portfolio_value": ["[1]"]}, TypeError),
    ({"datetime": ["['2024-01-02 09:30:00']"], "strategy_portfolio_value": ["[None]"]}, TypeError),
    ({"datetime": ["['2024-01-02 09:30:00']"]}, KeyError),
    ({"datetime": ["not a literal"], "strategy_portfolio_value": ["[1]"]}, SyntaxError),
])
def test_cell_errors_pass_and_nothing_is_written(tmp_path, plots, cells, error):
    calls, _ = plots
    pd.DataFrame(cells).to_csv(tmp_path / "r.csv", index=False)
    with pytest.raises(error):
        P.plot_pnl(str(tmp_path / "r.csv"))
    assert not calls


def test_unreadable_time_becomes_now(tmp_path, plots, capsys):
    calls, _ = plots
    before = dt.datetime.now()
    P.plot_pnl(write_result(tmp_path / "r.csv", ["2024-01-02 09:30:00", "garbage"], [1, 2]))
    assert "garbage is not a valid date format! Return default datetime instead." in capsys.readouterr().out
    last = dt.datetime.fromisoformat(calls[0][0].data[0].x[-1])
    assert last >= before.replace(microsecond=0)


def test_grid_rows_share_one_x_axis(tmp_path, plots):
    calls, _ = plots
    P.plot_pnl(write_result(tmp_path / "r.csv", stamps(3), [1, 2, 3]))
    layout = calls[0][0].layout
    top, bottom = layout.yaxis.domain, layout.yaxis2.domain
    assert bottom[0] == 0 and top[1] == 1 and top[0] - bottom[1] == pytest.approx(0.03)
    assert (top[1] - top[0]) / (bottom[1] - bottom[0]) == pytest.approx(0.7 / 0.2)  # values above the bars
    assert layout.xaxis.matches == "x2" and layout.yaxis2.anchor == "x2" and layout.yaxis2.overlaying is None
    assert "yaxis3" not in layout.to_plotly_json()  # no secondary axis in either row


def _outcome(path, **kwargs):
    try:
        P.plot_pnl(path, **kwargs)
    except Exception as e:  # noqa: BLE001 - the error itself is the outcome
        return ("error", type(e), str(e))
    return ("page", figure_in_page(pathlib.Path(path).parent / "pnl_P&L.html")[0])


T1 = "2024-01-02 09:30:00"


@pytest.mark.parametrize("datetimes, values, kwargs", [
    # plain rows; times of two gateways, the later one taken
    ([[T1, "2024-01-02 09:31:00"], ["2024-01-02 09:32:00"] * 2, ["2024-01-03 10:00:00"] * 2],
     [[100, 5], [150.5, 0], [90, 1.25]], {}),
    # fractions of a second, a daily step and a window
    ([["2024-01-02 09:30:00.250000"], ["2024-01-02 15:00:00"], ["2024-01-03 09:30:01.5"], ["2024-01-04 09:30:00"]],
     [[1], [2], [3], [4]], {"freq": "daily", "end": dt.datetime(2024, 1, 4)}),
    # bounds the host compares (a data-frame time stamp), integer sums beyond 64 bits, true as 1
    ([[T1], ["2024-01-02 09:31:00"], ["2024-01-02 09:32:00"]], [[2 ** 63, 2 ** 63], [True, 1.5], [-0.0]],
     {"start": pd.Timestamp("2024-01-02 09:30:30")}),
    # times that only the host's parser reads, and an entry no format reads
    ([["20240102 09:30:00"], ["2024-01-02 09:31:00", "2024/01/02 09:35"], ["2024-01-02 09:32:00"]],
     [[1], [2], [3]], {}),
    # a missing value cell and a sum that is no number
    ([[T1], ["2024-01-02 09:31:00"], ["2024-01-02 09:32:00"]], [None, [2], [1j]], {}),
    ([[T1], ["2024-01-02 09:31:00"], ["2024-01-02 09:32:00"]], [[1], [2], [1j]], {"end": dt.datetime(2024, 1, 2, 9, 31)}),
    # cells the host refuses
    ([[T1], [], ["2024-01-02 09:32:00"]], [[1], [2], [3]], {}),
    ([[T1], [None], ["2024-01-02 09:32:00"]], [[1], [2], [3]], {}),
    ([[T1], ["2024-01-02 09:31:00"]], [[1], [None]], {}),
])
def test_native_reading_equals_pandas_reading(tmp_path, plots, monkeypatch, capsys, datetimes, values, kwargs):
    """The file is read natively; the same file with one text beyond ASCII is left to pandas.
    Both give the same page, or the same error."""
    def write(path, note):
        pd.DataFrame({"datetime": [str(d) for d in datetimes],
                      "strategy_portfolio_value": ["" if v is None else str(v) for v in values],
                      "note": [note] * len(values)}).to_csv(path, index=False)
        return path

    outcomes = read_both_ways(tmp_path, monkeypatch, write, lambda path: _outcome(path, **kwargs))
    assert outcomes[0] == outcomes[1]
    out = capsys.readouterr().out
    assert out.count("Saved to") == 2 * (outcomes[0][0] == "page")


def test_a_path_with_a_nul_character_is_refused(tmp_path, plots):
    path = write_result(tmp_path / "r.csv", stamps(3), [1, 2, 3])
    with pytest.raises(ValueError, match="null"):
        P.plot_pnl(path + "\0x")
    assert not plots[0]
