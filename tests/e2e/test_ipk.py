"""The OpenWrt packages that tools/ipk builds into GRE_DIST, one for each
package architecture of docs/deploying.md's table, unpacked with tar as
opkg unpacks them: the three members, the control file, the conffile, each
file's owner, mode and content, and the artefact's ELF header against what
the architecture's name says of its processor."""

import os
import re
import struct
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT

DIST = os.environ.get("GRE_DIST")
VERSION = re.search(r"^project\(gre VERSION ([0-9.]+) ", (ROOT / "CMakeLists.txt").read_text(),
                    re.M).group(1)
# docs/deploying.md's rows: | `<architecture>` | `gre-<target>` |
ROW = re.compile(r"^\| `([a-z0-9_.-]+)` \| `gre-([a-z0-9-]+)` \|", re.M)
ARCHS = dict(ROW.findall((ROOT / "docs" / "deploying.md").read_text()))
OPENWRT = ROOT / "contrib" / "openwrt"
# path in the package: (mode as tar shows it, the file it is)
FILES = {
    "usr/sbin/gre": ("-rwxr-xr-x", None),
    "lib/netifd/proto/gretun.sh": ("-rwxr-xr-x", OPENWRT / "gretun.sh"),
    "etc/init.d/gre": ("-rwxr-xr-x", OPENWRT / "gre.init"),
    "etc/config/gre": ("-rw-r--r--", OPENWRT / "gre.config"),
}

# What an architecture's name says of the executable: ELF class, byte
# order, machine, and a test of its flags.  ARM cores named with a VFP or
# NEON unit run the hard-float ARMv7 build; MIPS ones need MIPS32 release 2.
EM_ARM, EM_MIPS, EM_X86_64, EM_386, EM_AARCH64, EM_RISCV, EM_PPC = 40, 8, 62, 3, 183, 243, 20
EF_ARM_VFP_FLOAT, EF_ARM_SOFT_FLOAT = 0x400, 0x200
EF_MIPS_ARCH, EF_MIPS_ARCH_32R2 = 0xF0000000, 0x70000000


def expected_elf(arch):
    if arch.startswith("arm_"):
        hard = arch.startswith("arm_cortex-a") and ("_vfp" in arch or "_neon" in arch)
        return 1, 1, EM_ARM, lambda f: f & (EF_ARM_VFP_FLOAT if hard else EF_ARM_SOFT_FLOAT)
    if arch.startswith(("mips_", "mipsel_")):
        return 1, 1 if arch.startswith("mipsel_") else 2, EM_MIPS, \
            lambda f: f & EF_MIPS_ARCH == EF_MIPS_ARCH_32R2
    for prefix, elf in {"aarch64_": (2, 1, EM_AARCH64), "x86_64": (2, 1, EM_X86_64),
                        "i386_": (1, 1, EM_386), "riscv64_": (2, 1, EM_RISCV),
                        "powerpc_": (1, 2, EM_PPC)}.items():
        if arch.startswith(prefix):
            return (*elf, lambda f: True)
    raise AssertionError(f"{arch}: no processor known for it")


def elf_header(data):
    """ELF class, byte order, machine and flags."""
    assert data[:4] == b"\x7fELF"
    klass, order = data[4], data[5]
    end = "<" if order == 1 else ">"
    machine = struct.unpack_from(end + "H", data, 18)[0]
    flags = struct.unpack_from(end + "I", data, 36 if klass == 1 else 48)[0]
    return klass, order, machine, flags


def listing(archive):
    """tar's verbose listing of a gzipped tar: path to (mode, owner)."""
    out = subprocess.run(["tar", "-tvzf", archive, "--numeric-owner"], capture_output=True,
                         text=True, check=True).stdout
    return {line.split()[-1]: (line.split()[0], line.split()[1]) for line in out.splitlines()}


pytestmark = pytest.mark.skipif(not DIST or not list(Path(DIST).glob("gre_*.ipk")),
                                reason="GRE_DIST holds no packages of tools/ipk")


def test_one_package_per_documented_architecture():
    assert len(ARCHS) > 20
    assert {p.name for p in Path(DIST).glob("gre_*.ipk")} == \
        {f"gre_{VERSION}_{arch}.ipk" for arch in ARCHS}


@pytest.mark.parametrize("arch,target", ARCHS.items(), ids=ARCHS.keys())
def test_package(tmp_path, arch, target):
    ipk = Path(DIST) / f"gre_{VERSION}_{arch}.ipk"
    assert set(listing(ipk)) == {"./debian-binary", "./control.tar.gz", "./data.tar.gz"}
    subprocess.run(["tar", "-xzf", ipk, "-C", tmp_path], check=True)
    assert (tmp_path / "debian-binary").read_text() == "2.0\n"

    (tmp_path / "control").mkdir()
    subprocess.run(["tar", "-xzf", tmp_path / "control.tar.gz", "-C", tmp_path / "control"], check=True)
    fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", (tmp_path / "control" / "control").read_text(), re.M))
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("gre", VERSION, arch)
    assert "kmod-tun" in re.split(r",\s*", fields["Depends"])
    assert (tmp_path / "control" / "conffiles").read_text() == "/etc/config/gre\n"
    # the prerm that stops and disables the service, run by opkg
    control = listing(tmp_path / "control.tar.gz")
    assert {path for path in control if not path.endswith("/")} == {"./control", "./conffiles", "./prerm"}
    assert control["./prerm"][0] == "-rwxr-xr-x"
    assert (tmp_path / "control" / "prerm").read_bytes() == (OPENWRT / "gre.prerm").read_bytes()

    data = listing(tmp_path / "data.tar.gz")
    files = {path[2:]: mode for path, (mode, _) in data.items() if not path.endswith("/")}
    assert files == {path: mode for path, (mode, _) in FILES.items()}
    assert {owner for _, owner in data.values()} == {"0/0"}
    (tmp_path / "data").mkdir()
    subprocess.run(["tar", "-xzf", tmp_path / "data.tar.gz", "-C", tmp_path / "data"], check=True)
    assert int(fields["Installed-Size"]) == sum((tmp_path / "data" / p).stat().st_size for p in FILES)
    for path, (_, source) in FILES.items():
        assert (tmp_path / "data" / path).read_bytes() == \
            (source or Path(DIST) / f"gre-{target}").read_bytes(), path

    klass, order, machine, check = expected_elf(arch)
    header = elf_header((tmp_path / "data" / "usr/sbin/gre").read_bytes())
    assert header[:3] == (klass, order, machine) and check(header[3]), hex(header[3])
