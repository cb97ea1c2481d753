"""The guides in docs/ stay true: every configuration example there is
checked as a whole configuration, and the Python guide's examples run in
order on a fresh machine, as one host program."""

import pathlib
import re

import pytest

import quillmere._quillmere as qm

DOCS = pathlib.Path(__file__).resolve().parents[3] / "docs"
README = DOCS.parent / "README.md"


def blocks(name, language):
    return re.findall(rf"^```{language}\n(.*?)^```$", (DOCS / name).read_text(), re.S | re.M)


@pytest.mark.parametrize("name", ["configuration.md", "python.md"])
def test_each_guide_says_first_that_paths_are_windows_paths(name):
    first = (DOCS / name).read_text().split("\n\n")[1]
    assert first.startswith("Every path") and "`Z:\\tmp\\x.toml`" in first, first
    assert f"(docs/{name})" in README.read_text()


@pytest.mark.parametrize("toml", blocks("configuration.md", "toml"))
def test_every_configuration_example_resolves(toml):
    names = qm.Quillmere.profile_names(toml)
    assert names
    for name in names:
        qm.Quillmere.check_toml(toml, name, qm.RuntimeContext("C:\\work"))


def test_the_python_guide_runs_as_written(fresh_machine_root, monkeypatch, capsys):
    monkeypatch.delenv("QUILLMERE_NATIVE_DIR", raising=False)
    (fresh_machine_root / "drive_c" / "work").mkdir(parents=True)
    code = blocks("python.md", "python")
    assert len(code) >= 6
    namespace = {}
    for block in code:
        exec(compile(block, "docs/python.md", "exec"), namespace)
