"""Fixtures shared by the chart tests."""
import webbrowser

import plotly.offline
import pytest


@pytest.fixture
def plots(monkeypatch):
    """Records every export (figure and keywords) and every browser opening; still writes."""
    calls, opened = [], []
    real = plotly.offline.plot

    def spy(fig, **kwargs):
        calls.append((fig, kwargs))
        return real(fig, **kwargs)

    monkeypatch.setattr(plotly.offline, "plot", spy)
    monkeypatch.setattr(webbrowser, "open", lambda *a, **k: opened.append(a) or True)
    return calls, opened
