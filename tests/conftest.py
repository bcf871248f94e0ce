"""Test set-up shared by every module's tests.

The modules are imported from the staged tree (built modules beside the stand-in host layer);
scripts/test.sh points PYTHONPATH at it. Run directly, pytest falls back to the release stage.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
if not os.environ.get("PYTHONPATH"):
    stage = ROOT / "build" / "release" / "stage"
    sys.path.insert(0, str(stage))
    os.environ["PYTHONPATH"] = str(stage)  # for subprocesses that load a module afresh
