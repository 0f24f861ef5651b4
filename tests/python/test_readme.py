"""The README's examples run as written: its Python blocks in order, in one
namespace (each continues the one before), and its C block compiled against
the header and libtessark.so, with the output it shows."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"
LIB_PATH = Path(os.environ.get("TESSARK_LIB", REPO / "build" / "libtessark.so"))


def blocks(language):
    """(first line number, code) of each fenced block in `language`, plus the
    block that follows each (for shown output)."""
    text = README.read_text()
    found = [(m.group(1), text.count("\n", 0, m.start(2)) + 1, m.group(2))
             for m in re.finditer(r"^```(\w*)\n(.*?)^```\n", text, re.S | re.M)]
    return [(line, code, found[i + 1][2] if i + 1 < len(found) else None)
            for i, (lang, line, code) in enumerate(found) if lang == language]


@pytest.mark.parametrize("library", ["extension", "libtessark"])
def test_python_blocks_run(library, monkeypatch, tmp_path):
    pytest.importorskip("pyarrow")
    pytest.importorskip("shapely")
    if library == "libtessark":
        if not LIB_PATH.exists():
            pytest.skip(f"libtessark.so not found at {LIB_PATH}")
        monkeypatch.setenv("TESSARK_LIB", str(LIB_PATH))
    else:
        monkeypatch.delenv("TESSARK_LIB", raising=False)
    monkeypatch.chdir(tmp_path)
    python = blocks("python")
    assert python
    namespace = {"__name__": "__readme__"}
    for line, code, _ in python:
        # Padded so that a traceback names the README's own line.
        exec(compile("\n" * (line - 1) + code, str(README), "exec"), namespace)


def test_c_block_compiles_runs_and_prints_what_it_shows(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    if not LIB_PATH.exists():
        pytest.skip(f"libtessark.so not found at {LIB_PATH}")
    (c_block,) = blocks("c")
    _, code, shown = c_block
    source = tmp_path / "example.c"
    source.write_text(code)
    lib_dir = LIB_PATH.parent
    subprocess.run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", str(source), "-o", str(tmp_path / "example"),
                    f"-I{REPO / 'include'}", f"-L{lib_dir}", "-l:" + LIB_PATH.name, f"-Wl,-rpath,{lib_dir}"],
                   check=True)
    run = subprocess.run([str(tmp_path / "example")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == shown
