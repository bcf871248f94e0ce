"""The scripts' promises: a failed build fails the build and the test command, the interpreter and
environment for each Python version are found as documented, a machine without a version says so
and goes on, and a test run ends when its tests end even if a thread is left running."""
import hashlib
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"


def _clean_env(**extra):
    # The scripts and the pytest runs below load no module of ours: no sanitizer runtimes for them.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "PYTHONMALLOC", "LT_PYTHON", "PYTHONPATH")}
    env.update(extra)
    return env


def _bash(script, cwd, timeout=120, **env):
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=_clean_env(**env),
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


@pytest.fixture
def scratch(tmp_path):
    """A copy of the scripts beside a one-file C++ project, and an environment for the running
    Python that forwards to this one (its stamp matches, so set-up installs nothing)."""
    shutil.copytree(ROOT / "scripts", tmp_path / "scripts")
    shutil.copy(ROOT / "requirements.txt", tmp_path)
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.26)\n"
        "project(scratch LANGUAGES CXX)\n"
        "add_library(kernel OBJECT kernel.cpp)\n")
    bin_dir = tmp_path / f".venv-{VERSION}" / "bin"
    bin_dir.mkdir(parents=True)
    real_bin = Path(sys.executable).parent
    for tool in ("cmake", "ninja"):
        found = shutil.which(tool, path=str(real_bin)) or shutil.which(tool)
        (bin_dir / tool).symlink_to(found)
    python = bin_dir / "python"
    python.write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    python.chmod(0o755)
    digest = hashlib.sha256((tmp_path / "requirements.txt").read_bytes()).hexdigest()
    (bin_dir.parent / ".requirements.sha256").write_text(digest + "\n")
    return tmp_path


GOOD = "int kernel_answer() { return 42; }\n"
BROKEN = "int kernel_answer() { return undeclared_name; }\n"


@pytest.mark.parametrize("source, fails", [(GOOD, False), (BROKEN, True)], ids=["good", "broken"])
def test_build_fails_exactly_when_the_compiler_does(scratch, source, fails):
    (scratch / "kernel.cpp").write_text(source)
    out = _bash(f"scripts/build.sh release {VERSION}", scratch)
    assert (out.returncode != 0) == fails, out.stdout + out.stderr
    assert ("undeclared_name" in out.stdout + out.stderr) == fails
    # A second run of a broken tree (nothing left to rebuild but the failed unit) fails again.
    if fails:
        assert _bash(f"scripts/build.sh release {VERSION}", scratch).returncode != 0


@pytest.mark.parametrize("source, fails", [(GOOD, False), (BROKEN, True)], ids=["good", "broken"])
def test_test_command_runs_the_suite_only_on_a_good_build(scratch, source, fails):
    (scratch / "kernel.cpp").write_text(source)
    (scratch / "pyproject.toml").write_text(
        '[build-system]\nrequires = ["scikit-build-core"]\nbuild-backend = "scikit_build_core.build"\n'
        '[project]\nname = "scratch"\nversion = "0"\n'
        '[tool.scikit-build]\nwheel.packages = []\n')
    (scratch / "test_marker.py").write_text("def test_marker():\n    pass\n")
    # pytest's own arguments pass through, after the version.
    out = _bash(f"scripts/test.sh --python {VERSION} -p no:cacheprovider test_marker.py", scratch,
                timeout=300)
    assert (out.returncode != 0) == fails, out.stdout + out.stderr
    assert ("undeclared_name" in out.stdout + out.stderr) == fails
    # The release and the sanitizer runs each ran the one test, or neither ran at all.
    assert out.stdout.count("1 passed") == (0 if fails else 2), out.stdout
    assert (f"failed: Python {VERSION}" in out.stderr) == fails


def _fake_python(path, version):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'#!/bin/sh\necho {version}\n')
    path.chmod(0o755)


@pytest.mark.parametrize("envs, pinned, expected", [
    # Nothing set up yet: the host's version, whose interpreter the fake pyenv holds.
    ([], "", "3.12"),
    # An existing environment is the default, the host's first.
    ([".venv-3.11"], "", "3.11"),
    ([".venv-3.11", ".venv-3.12"], "", "3.12"),
    # A checkout with only the older single environment keeps using it.
    ([".venv"], "", "3.11"),
    # LT_PYTHON names the version whatever exists.
    ([".venv-3.12"], "3.11", "3.11"),
])
def test_default_python_version(tmp_path, envs, pinned, expected):
    shutil.copytree(ROOT / "scripts", tmp_path / "scripts")
    pyenv = tmp_path / "pyenv"
    _fake_python(pyenv / "versions" / "3.12.1" / "bin" / "python3.12", "3.12")
    for env in envs:
        _fake_python(tmp_path / env / "bin" / "python", "3.11" if env == ".venv" else env[-4:])
    script = ". scripts/env.sh; lt_python_version; lt_venv $(lt_python_version); lt_build_dir asan"
    out = _bash(script, tmp_path, PYENV_ROOT=str(pyenv), LT_PYTHON=pinned, PATH="/usr/bin:/bin")
    version, venv, build = out.stdout.split()
    assert version == expected, out.stderr
    assert build == str(tmp_path / "build" / f"py{expected}" / "asan")
    assert venv == str(tmp_path / (".venv" if envs == [".venv"] else f".venv-{expected}"))


def test_find_python_takes_pyenvs_newest_patch_release_of_the_version(tmp_path):
    shutil.copytree(ROOT / "scripts", tmp_path / "scripts")
    pyenv = tmp_path / "pyenv"
    for release, reports in [("3.12.2", "3.12"), ("3.12.10", "3.12"), ("3.11.9", "3.11"),
                             ("3.13.0", "3.13")]:
        _fake_python(pyenv / "versions" / release / "bin" / f"python{release[:4]}", reports)
    out = _bash(". scripts/env.sh; lt_find_python 3.12; lt_find_python 3.11; "
                "lt_find_python 3.9 || echo none", tmp_path, PYENV_ROOT=str(pyenv), PATH="/usr/bin:/bin")
    assert out.stdout.split() == [
        str(pyenv / "versions" / "3.12.10" / "bin" / "python3.12"),
        str(pyenv / "versions" / "3.11.9" / "bin" / "python3.11"),
        "none",
    ]


def test_setup_says_plainly_when_a_version_is_missing_and_goes_on(scratch):
    out = _bash("scripts/setup.sh --python 3.99", scratch, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "no Python 3.99" in out.stderr
    assert not (scratch / ".venv-3.99").exists()


# A fixture that starts a non-daemon server thread and then fails its set-up, as a test server
# does when the module under test fails to load; and a test that leaves such a thread behind.
LEFT_RUNNING = textwrap.dedent("""
    import threading
    import pytest

    never = threading.Event()

    @pytest.fixture
    def server():
        threading.Thread(target=never.wait, name="stand-in server").start()
        raise RuntimeError("module failed to load")

    def test_with_failed_set_up(server):
        pass

    def test_leaves_a_thread():
        threading.Thread(target=never.wait, name="forgotten worker").start()
""")
STOPPED = textwrap.dedent("""
    import threading

    def test_stops_its_thread():
        done = threading.Event()
        t = threading.Thread(target=done.wait, name="stopped worker")
        t.start()
        done.set()
        t.join()
""")


@pytest.mark.parametrize("source, selected, status, names", [
    (LEFT_RUNNING, "test_with_failed_set_up", 1, ["stand-in server"]),
    (LEFT_RUNNING, "test_leaves_a_thread", 1, ["forgotten worker"]),
    (LEFT_RUNNING, "", 1, ["stand-in server", "forgotten worker"]),
    (STOPPED, "", 0, []),
])
def test_run_ends_when_its_tests_end(tmp_path, source, selected, status, names):
    shutil.copy(ROOT / "tests" / "conftest.py", tmp_path)
    (tmp_path / "test_threads.py").write_text(source)
    cmd = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_threads.py"]
    if selected:
        cmd += ["-k", selected]
    # Without the guard this child never exits; the timeout turns that into a failure here.
    out = subprocess.run(cmd, cwd=tmp_path, env=_clean_env(), capture_output=True, text=True,
                         timeout=120, stdin=subprocess.DEVNULL)
    assert out.returncode == status, out.stdout + out.stderr
    assert ("threads left running" in out.stdout) == bool(names)
    for name in names:
        assert name in out.stdout
