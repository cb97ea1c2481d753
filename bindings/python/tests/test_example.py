"""The host example of the README runs from start to end."""

import pathlib
import subprocess
import sys

EXAMPLE = pathlib.Path(__file__).resolve().parents[3] / "examples" / "approve.py"


def test_approve_example(tmp_path):
    done = subprocess.run([sys.executable, str(EXAMPLE)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "configuration checked" in lines
    digest = next(line.split()[-1] for line in lines if line.startswith("digest:"))
    assert any(line.split()[:1] == [digest] and "persistent" in line for line in lines)
    assert lines[-2:] == ["revoke:  revoked", "left:    0 grants"]
