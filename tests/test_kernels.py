"""Runs every C++ kernel test program of the build under test (LT_BUILD_DIR, set by lt_stage_env).

The programs and their manifest live in <build>/kernel-tests, beside the staged tree."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
KIND = os.environ.get("LT_BUILD_KIND", "release")
FOLDER = Path(os.environ["LT_BUILD_DIR"]) / "kernel-tests"
MANIFEST = FOLDER / "manifest.txt"


def _listed():
    if not MANIFEST.exists():
        return []
    return [line.strip() for line in MANIFEST.read_text().splitlines()
            if line.strip() and not line.startswith("#")]


def _missing_doctest():
    return MANIFEST.exists() and MANIFEST.read_text().startswith("# missing doctest")


def test_the_build_lists_its_kernel_tests():
    if _missing_doctest():
        pytest.skip("doctest/doctest.h was missing when %s was configured "
                    "(install doctest-dev: scripts/setup.sh)" % FOLDER.parent)
    assert MANIFEST.exists(), f"no kernel test manifest in {FOLDER}: build with scripts/build.sh {KIND}"
    assert _listed(), f"{MANIFEST} lists no kernel test program"


@pytest.mark.parametrize("name", _listed())
def test_kernel_program_passes(name):
    program = FOLDER / name
    assert program.exists(), f"{program} is listed but was not built"
    env = dict(os.environ)
    # The programs link their own sanitizer runtimes; the preload meant for the host is not theirs.
    for key in ("LD_PRELOAD", "PYTHONMALLOC"):
        env.pop(key, None)
    run = subprocess.run([str(program)], env=env, capture_output=True, text=True)
    assert run.returncode == 0, f"{name} failed:\n{run.stdout}\n{run.stderr}"
