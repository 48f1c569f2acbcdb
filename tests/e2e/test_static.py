"""The static executable finds the "nobody" account with no shared library
at hand: started in a root that holds only itself, the account files and
the TUN device, it still ends up with nobody's ids."""

import os
import shutil
import stat
import subprocess

import pytest

from conftest import NATIVE, TARGETS, TUN, assert_ids, wait_for

# Ids no real system gives nobody, so they can only come from this root.
UID, GID = 64999, 64998
PASSWD = f"root:x:0:0::/:/nonexistent\nnobody:x:{UID}:{GID}::/:/nonexistent\n"
GROUP = f"root:x:0:\nnogroup:x:{GID}:\n"
# A name service switch whose module a static executable could only get
# by loading a shared library.
NSSWITCH = "passwd: compat\ngroup: compat\n"
TUN_MAJOR, TUN_MINOR = 10, 200



def has_interpreter(exe):
    out = subprocess.run(["readelf", "-l", exe], capture_output=True, text=True, check=True).stdout
    return "INTERP" in out


@pytest.mark.parametrize("build", [NATIVE, *TARGETS], ids=repr)
def test_static_executable_takes_nobodys_ids_without_shared_libraries(lab, tmp_path, build):
    if has_interpreter(build.exe):
        pytest.skip(f"{build.exe} is not static")

    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    (root / "dev" / "net").mkdir(parents=True)
    (root / "etc" / "passwd").write_text(PASSWD)
    (root / "etc" / "group").write_text(GROUP)
    (root / "etc" / "nsswitch.conf").write_text(NSSWITCH)
    os.mknod(root / "dev" / "net" / "tun", 0o600 | stat.S_IFCHR, os.makedev(TUN_MAJOR, TUN_MINOR))
    shutil.copy(build.exe, root / "gre")
    prefix = ["chroot", root]
    if build.emulator:
        # qemu-user's static build, so the root still holds no shared object
        assert not has_interpreter(build.emulator)
        shutil.copy(build.emulator, root / "emulator")
        prefix.append("/emulator")

    started, daemon = lab.start(lab.a, TUN, lab.b.under, lab.a.under,
                                exe="/gre", prefix=prefix, up=False)
    assert started.returncode == 0 and daemon, (started.stdout, started.stderr)
    assert_ids(daemon, UID, GID)
    # the detached child says it last, after the starting command has ended
    assert wait_for(lambda: daemon.err() == build.started_err(), timeout=10), daemon.err()
