"""Every shell script of contrib/ passes shellcheck in its own dialect: the
ones that routers, containers and runit run are POSIX sh, as BusyBox's ash
reads it."""

import subprocess

import pytest

from conftest import ROOT



def shebang(path):
    with open(path, "rb") as f:
        return f.readline()


SCRIPTS = sorted(p for p in (ROOT / "contrib").rglob("*")
                 if p.is_file() and shebang(p).startswith(b"#!") and b"sh" in shebang(p))


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: str(p.relative_to(ROOT / "contrib")))
def test_shellcheck(script):
    r = subprocess.run(["shellcheck", "--norc", "--external-sources", script], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
