"""Hypothesis keeps its caches (and, by default, its example database) in the build tree, never in
the repository."""
import os
from pathlib import Path

from hypothesis.configuration import set_hypothesis_home_dir

_ROOT = Path(__file__).resolve().parents[2]
_KIND = os.environ.get("LT_BUILD_KIND", "release")
set_hypothesis_home_dir(str(_ROOT / "build" / _KIND / "hypothesis"))
