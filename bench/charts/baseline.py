"""The charts written the straightforward way: pandas' reader, the host's literal parser on every
cell, lists handed to plotly. The trade monitor's marks are assigned in one batch (adding them
one by one is quadratic and would take hours at 10,000 marks)."""
import ast
from pathlib import Path

import numpy as np
import pandas as pd
import plotly.graph_objects as go
import plotly.offline
from plotly.subplots import make_subplots

SIGNALS = {1: ("Entry Long", "green", "top", 30), -1: ("Entry Short", "red", "bottom", -30),
           10: ("Exit Short", "green", "top", 30), -10: ("Exit Long", "red", "bottom", -30)}


def plot_signals(data, instruments, save_path, try_parsing_datetime):
    data = pd.DataFrame({c: data[c].map(lambda x: ast.literal_eval(str(x).replace("nan", "None")))
                         for c in data.columns})
    times = [try_parsing_datetime(max(d)) for d in data["datetime"]]
    value = [sum(v) for v in data["strategy_portfolio_value"]]
    securities = [(gw, g, s, sec) for g, (gw, e) in enumerate(instruments.items())
                  for s, sec in enumerate(e["security"])]
    n = len(securities) + 1
    h = (1 - 0.05 * n) / n
    fig = make_subplots(rows=2 * n - 1, cols=1, vertical_spacing=0.05,
                        subplot_titles=["Portfolio Value"] + [f"{k}_{gw}_{sec}" for gw, _, _, sec in securities
                                                              for k in ("OHLC", "Volume")],
                        row_heights=[h] + [h * 0.7, h * 0.3] * len(securities))
    fig.add_trace(go.Scatter(x=times, y=value, name="Portfoliio Value", mode="lines"), row=1, col=1)
    marks = list(fig.layout.annotations)
    for k, (gw, g, s, sec) in enumerate(securities):
        row = 2 + 2 * k
        rows = [i for i in range(len(data)) if all(data[c][i][g][s] is not None
                                                   for c in ("open", "high", "low", "close", "volume"))]
        fig.add_trace(go.Candlestick(x=[times[i] for i in rows],
                                     **{c: [data[c][i][g][s] for i in rows] for c in ("open", "high", "low", "close")},
                                     name=f"OHLC_{sec}"), row=row, col=1)
        fig.add_trace(go.Bar(x=[times[i] for i in rows], y=[data["volume"][i][g][s] for i in rows]),
                      row=row + 1, col=1)
        for i in rows:
            code = data["signal"][i][g][s]
            if code in SIGNALS:
                label, colour, anchor, ay = SIGNALS[code]
                marks.append(dict(x=data["datetime"][i][g], y=data["close"][i][g][s], hovertext=label,
                                  yanchor=anchor, showarrow=True, arrowhead=1, arrowsize=1, arrowwidth=2,
                                  arrowcolor=colour, ax=0, ay=ay, align="left", borderwidth=2, opacity=1.0,
                                  xref=f"x{row}", yref=f"y{row}"))
    fig.layout.annotations = marks
    fig.layout.update(title="Live trade monitor", height=240 * n, width=1280)
    plotly.offline.plot(fig, filename=save_path + "/signals.html", auto_open=False)
    return fig


def _row_columns(path, try_parsing_datetime):
    df = pd.read_csv(path)
    df["datetime"] = df["datetime"].apply(lambda x: max(try_parsing_datetime(t) for t in ast.literal_eval(x)))
    df["strategy_portfolio_value"] = df["strategy_portfolio_value"].apply(lambda x: sum(ast.literal_eval(x)))
    return df


def plot_pnl(path, try_parsing_datetime):
    df = _row_columns(path, try_parsing_datetime)
    df = df[(df.datetime >= df.datetime.iloc[0]) & (df.datetime <= df.datetime.iloc[-1])]
    dt = df.datetime.astype(str).tolist()
    spv = df.strategy_portfolio_value.astype(float).values
    peak = np.maximum.accumulate(spv)
    ni = int(np.argmax(peak - spv))
    nj = int(np.argmax(spv[:ni])) if ni else 0
    pi = int(np.argmax((peak - spv) / peak))
    pj = int(np.argmax(spv[:pi])) if pi else 0
    fig = make_subplots(rows=2, cols=1, shared_xaxes=True, vertical_spacing=0.03,
                        subplot_titles=("Portfolio P&L", "Daily P&L"), row_width=[0.2, 0.7])
    fig.add_trace(go.Scatter(x=dt, y=spv.tolist(), mode="lines+markers", name="Portfolio value"), row=1, col=1)
    fig.add_trace(go.Scatter(x=[dt[ni], dt[nj]], y=[spv[ni], spv[nj]], mode="markers"), row=1, col=1)
    fig.add_trace(go.Scatter(x=[dt[pi], dt[pj]], y=[spv[pi], spv[pj]], mode="markers"), row=1, col=1)
    fig.add_trace(go.Bar(x=dt[1:], y=np.diff(spv).tolist(), marker={"color": "red"}), row=2, col=1)
    plotly.offline.plot(fig, filename=str(Path(path).parent / "pnl_baseline.html"), auto_open=False)


def _signal(cell):
    out = []
    for g, text in enumerate(ast.literal_eval(cell)):
        for part in filter(None, text.split("|")):
            r = ast.literal_eval(part)
            side = r["side"] if r["offset"] == "OPEN" else ("LONG" if r["side"] == "SHORT" else "SHORT")
            piece = f"gw{g + 1}_{r['sec']}_{r['offset']}_{side}"
            if piece not in out:
                out.append(piece)
    return "|".join(out)


def plot_pnl_with_category(instruments, path, try_parsing_datetime):
    df = _row_columns(path, try_parsing_datetime)
    df = df[(df.datetime >= df.datetime.iloc[0]) & (df.datetime <= df.datetime.iloc[-1])].copy()
    cat = df[df["action"].map(lambda x: any(e != "" for e in ast.literal_eval(x)))]
    cat = cat.assign(signal=cat["action"].map(_signal))
    fig = make_subplots(rows=2, cols=1, shared_xaxes=True, vertical_spacing=0.03, subplot_titles=("Portfolio", "Volume"),
                        row_width=[0.2, 0.7], specs=[[{"secondary_y": True}], [{"secondary_y": False}]])
    names = list(instruments["security"])
    for g, gw in enumerate(names):
        for s, sec in enumerate(instruments["security"][gw]):
            entry = lambda c: df[c].apply(lambda x: ast.literal_eval(x)[g][s])  # noqa: E731
            fig.add_trace(go.Candlestick(x=df.datetime, open=entry("open"), high=entry("high"), low=entry("low"),
                                         close=entry("close"), name=f"OHLC_{gw}_{sec}"), row=1, col=1, secondary_y=True)
    fig.add_trace(go.Scatter(x=df.datetime, y=df.strategy_portfolio_value, name="pnl"), row=1, col=1, secondary_y=False)
    for g, gw in enumerate(names):
        for s, sec in enumerate(instruments["security"][gw]):
            fig.add_trace(go.Bar(x=df.datetime, y=df["volume"].apply(lambda x: ast.literal_eval(x)[g][s]),
                                 name=f"Volume_{gw}_{sec}"), row=2, col=1)
    for number, text in enumerate(cat["signal"].unique()):
        rows = cat[cat["signal"] == text]
        for piece in filter(None, text.split("|")):
            f = piece.split("_")
            g = int(f[0].replace("gw", "")) - 1
            s = list(instruments["security"][names[g]]).index(f[1])
            fig.add_trace(go.Scatter(mode="markers", x=rows.datetime.tolist(),
                                     y=[ast.literal_eval(c)[g][s] for c in rows["close"]],
                                     marker=dict(symbol=number % 55, size=10, color=number), name=f"{names[g]}_{f[1]}: {text}"),
                          row=1, col=1, secondary_y=True)
    plotly.offline.plot(fig, filename=str(Path(path).parent / "category_baseline.html"), auto_open=False)
