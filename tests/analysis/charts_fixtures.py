"""Helpers shared by the chart tests: the figure a written page hands to the browser, and a
headless browser that renders the page."""
import json
import os
import pathlib
import shutil
import subprocess

import pandas as pd
import pytest


def figure_in_page(path):
    """The data and layout that the written page hands to the browser."""
    html = pathlib.Path(path).read_text(encoding="utf-8")
    at = html.rindex("Plotly.newPlot(")
    at = html.index(",", at) + 1
    decoder = json.JSONDecoder()
    while html[at] in " \n\t":
        at += 1
    data, at = decoder.raw_decode(html, at)
    at = html.index("{", at)
    layout, _ = decoder.raw_decode(html, at)
    return data, layout


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def render(path, tmp_path):
    """The DOM of the page after the browser ran its scripts, and the browser's console lines."""
    if CHROMIUM is None:
        pytest.skip("chromium is not installed (the set-up script installs it)")
    # The sanitizer runtimes preloaded for the host under test are not the browser's.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS")}
    done = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions",
         f"--user-data-dir={tmp_path / 'chromium-profile'}", "--enable-logging=stderr", "--v=0",
         "--dump-dom", pathlib.Path(path).resolve().as_uri()],
        capture_output=True, text=True, timeout=120, env=env)
    console = [line for line in done.stderr.splitlines() if "CONSOLE" in line]
    return done.stdout, console


def read_both_ways(tmp_path, monkeypatch, write, run):
    """run(path) on a result file that write(path, note) makes, once read natively and once with
    a note beyond ASCII that leaves the reading to pandas; checks which way each went and
    returns both results."""
    reads = []
    real = pd.read_csv
    monkeypatch.setattr(pd, "read_csv", lambda *a, **k: reads.append(a) or real(*a, **k))
    results = []
    for folder, note in (("native", "n"), ("pandas", "é")):
        (tmp_path / folder).mkdir()
        path = str(write(tmp_path / folder / "result.csv", note))
        results.append(run(path))
        assert len(reads) == (folder == "pandas")
    return results
