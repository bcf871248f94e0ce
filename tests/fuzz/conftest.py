"""Hypothesis keeps its caches (and, by default, its example database) in the build tree, never in
the repository."""
import os
from pathlib import Path

from hypothesis.configuration import set_hypothesis_home_dir

set_hypothesis_home_dir(str(Path(os.environ["LT_BUILD_DIR"]) / "hypothesis"))
