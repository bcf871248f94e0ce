"""PerformanceCTA.save: how the workbook's writer runs inside the host process."""
import gc
import sys
import tempfile
from pathlib import Path

import openpyxl
import pandas as pd
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "statistics"))
from generate import action, write_rows  # noqa: E402

import lumora_trader.plugins.analysis.performance as perf  # noqa: E402

INSTRUMENTS = {"security": {"G1": ["AAA"]}, "lot": {"G1": [1]}, "commission": {"G1": [0.0]},
               "slippage": {"G1": [0.0]}}


def calculated(tmp_path):
    def row(dt, close, actions=("",)):
        return {"datetime": [dt], "strategy_portfolio_value": [1000.0], "close": [[close]],
                "action": list(actions)}

    path = tmp_path / "result.csv"
    write_rows(path, [
        row("2023-01-03 09:00:00", 10.0,
            [action(sec="AAA", offset="OPEN", side="LONG", qty=1, close=10.0, no=1)]),
        row("2023-01-04 10:00:00", 12.0,
            [action(sec="AAA", offset="CLOSE", side="SHORT", qty=1, close=12.0, no=1)]),
    ])
    cta = perf.PerformanceCTA(INSTRUMENTS, str(path))
    cta.calc_statistics()
    return cta


@pytest.mark.parametrize("text", ["=1+2", "=HYPERLINK(\"http://example.com\")",
                                  "http://example.com/a", "https://example.com", "mailto:a@b.c",
                                  "external:c:\\x.xlsx", "internal:Sheet1!A1"])
def test_texts_are_written_as_text_cells(tmp_path, text):
    # A text beginning like a formula or a link stays the text it is, and reads back as written.
    cta = calculated(tmp_path)
    cta.win_trades_df = cta.win_trades_df.assign(security=[text])
    cta.save()
    assert list(pd.read_excel(tmp_path / "stats.xlsx", sheet_name="total_trades")["security"]) == [text]
    book = openpyxl.load_workbook(tmp_path / "stats.xlsx")
    for sheet in ("win_trades", "total_trades"):
        cell = book[sheet]["A2"]
        assert (cell.value, cell.data_type, cell.hyperlink) == (text, "s", None)


def test_no_cycle_collection_runs_while_the_workbook_is_written(tmp_path):
    # Each automatic collection holds the interpreter, and over the writer's many cell objects a
    # full one stops the host's other threads for tens of milliseconds.
    cta = calculated(tmp_path)
    started = []

    def record(phase, info):
        if phase == "start":
            started.append(info["generation"])

    gc.callbacks.append(record)
    try:
        cta.save()
    finally:
        gc.callbacks.remove(record)
    assert started == []
    assert gc.isenabled()


def test_collection_state_comes_back_as_it_was(tmp_path):
    cta = calculated(tmp_path)
    gc.disable()
    try:
        cta.save()
        assert not gc.isenabled()  # the host's own choice is kept
    finally:
        gc.enable()
    cta.strategy_metrics = None  # the last sheet cannot be written
    with pytest.raises(AttributeError):
        cta.save()
    assert gc.isenabled()


def test_the_workbook_needs_no_temporary_folder(tmp_path, monkeypatch):
    # The writer assembles its parts in memory: a host whose temporary folder is gone or not
    # writable still gets its workbook.
    cta = calculated(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    cta.save()
    assert pd.read_excel(tmp_path / "stats.xlsx", sheet_name="total_trades")["pnl"].tolist() == [2]


def test_an_engine_the_host_configured_is_used_as_it_comes(tmp_path):
    cta = calculated(tmp_path)
    with pd.option_context("io.excel.xlsx.writer", "openpyxl"):
        cta.save()
    book = openpyxl.load_workbook(tmp_path / "stats.xlsx")
    # openpyxl records itself as the workbook's creator; xlsxwriter leaves it empty.
    assert "openpyxl" in (book.properties.creator or "")
    assert book.sheetnames[:2] == ["win_trades", "win_trades_sessions"]
