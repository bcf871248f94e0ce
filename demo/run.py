"""The project's demo: each step under demo/steps shows one module at work on shipped data.

Steps run in file-name order, each in this one process, the way a framework would use the modules.
"""
import importlib.util
import sys
from pathlib import Path

STEPS = Path(__file__).resolve().parent / "steps"
OUTPUT = Path(__file__).resolve().parent / "output"


def main() -> int:
    OUTPUT.mkdir(exist_ok=True)
    for path in sorted(STEPS.glob("[0-9]*.py")):
        spec = importlib.util.spec_from_file_location(f"demo_step_{path.stem}", path)
        step = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(step)
        print(f"\n=== {step.TITLE} ===")
        step.run(OUTPUT)
    return 0


if __name__ == "__main__":
    sys.exit(main())
