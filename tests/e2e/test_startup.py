"""Start-up: what each way of failing prints, where, and with which status;
which address forms start a working tunnel."""

import pytest

from conftest import BUILDS, PY, TUN, wait_for

# Runs the program with exactly the argument vector given after it, its own
# name included, so that the name it is invoked by can be chosen.
ARGV = (PY, "-c", "import os, sys; os.execv(sys.argv[1], sys.argv[2:])")
NAME = "gre-under-test"
NOBODY = ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups")
NO_NET_ADMIN = ("setpriv", "--inh-caps=-all", "--bounding-set=-net_admin")
NO_NET_RAW = ("setpriv", "--inh-caps=-all", "--bounding-set=-net_raw")
A, B = "198.18.0.1", "198.18.0.2"


def usage(name):
    """The usage line of gre started as name."""
    return (f"usage: {name} [-e] [-f] [-k SECONDS[,RETRIES]] [-K KEY] [-i IKEY] [-o OKEY] [-O]"
            " [-u [-p PORT] [-r|-R]] <tun> remote local\n")


USAGE = usage(NAME)
BAD_KEY = "bad key: a number 0 to 4294967295 or a dotted quad\n"
BAD_PORT = "bad port: a number 1 to 65535\n"
FOLLOW_ANY = "following any address needs an input key: -K or -i\n"
# The words after perror's colon are the C library's; where the two differ,
# a message below names the error, and this gives each library's words.
STRERROR = {
    "glibc": {"EADDRNOTAVAIL": "Cannot assign requested address"},
    "musl": {"EADDRNOTAVAIL": "Address not available"},
}

# name, prefix, argument vector, stdout, stderr, whether the TUN interface
# came to exist before the program ended
FAILURES = [
    ("no-arguments", ARGV, (NAME,), USAGE, "", False),
    ("two-arguments", ARGV, (NAME, TUN, B), USAGE, "", False),
    ("four-arguments", ARGV, (NAME, TUN, B, A, "x"), USAGE, "", False),
    ("unknown-option", ARGV, (NAME, "-x", TUN, B, A), USAGE, "", False),
    ("foreground-two-arguments", ARGV, (NAME, "-f", TUN, B), USAGE, "", False),
    ("foreground-four-arguments", ARGV, (NAME, "-f", TUN, B, A, "x"), USAGE, "", False),
    ("foreground-bad-remote", (), ("-f", TUN, "198.18.0.x", A), "", "bad remote address\n", True),
    # -K takes the interface's name for its value
    ("key-without-value", (), ("-K", TUN, B, A), "", BAD_KEY, False),
    ("input-key-last", ARGV, (NAME, "-i"), USAGE, "", False),
    ("key-too-large", (), ("-K", "4294967296", TUN, B, A), "", BAD_KEY, False),
    ("input-key-octal", (), ("-i", "010", TUN, B, A), "", BAD_KEY, False),
    ("output-key-three-parts", (), ("-o", "1.2.3", TUN, B, A), "", BAD_KEY, False),
    ("bad-key-after-good", (), ("-K", "7", "-o", "-1", TUN, B, A), "", BAD_KEY, False),
    ("port-zero", (), ("-u", "-p", "0", TUN, B, A), "", BAD_PORT, False),
    ("port-too-large", (), ("-u", "-p", "65536", TUN, B, A), "", BAD_PORT, False),
    ("port-leading-zero", (), ("-u", "-p", "04754", TUN, B, A), "", BAD_PORT, False),
    ("port-negative", (), ("-u", "-p", "-1", TUN, B, A), "", BAD_PORT, False),
    ("port-not-a-number", (), ("-u", "-p", "4754x", TUN, B, A), "", BAD_PORT, False),
    ("port-empty", (), ("-u", "-p", "", TUN, B, A), "", BAD_PORT, False),
    # -p takes the interface's name for its value
    ("port-without-value", (), ("-u", "-p", TUN, B, A), "", BAD_PORT, False),
    ("port-last", ARGV, (NAME, "-u", "-p"), USAGE, "", False),
    ("port-without-udp", ARGV, (NAME, "-p", "5000", TUN, B, A), USAGE, "", False),
    ("follow-port-without-udp", ARGV, (NAME, "-r", TUN, B, A), USAGE, "", False),
    ("follow-any-without-udp", ARGV, (NAME, "-R", "-K", "7", TUN, B, A), USAGE, "", False),
    ("follow-any-without-key", (), ("-u", "-R", TUN, B, A), "", FOLLOW_ANY, False),
    ("follow-any-with-output-key-alone", (), ("-u", "-R", "-o", "7", TUN, B, A), "", FOLLOW_ANY, False),
    ("name-too-long", (), ("g" * 16, B, A), "failed to init tun device\n", "", False),
    ("bad-remote", (), (TUN, "198.18.0.x", A), "", "bad remote address\n", True),
    ("bad-local", (), (TUN, B, "local"), "", "bad local address\n", True),
    ("both-bad", (), (TUN, "remote", "local"), "", "bad local address\n", True),
    ("all-ones-remote", (), (TUN, "255.255.255.255", A), "", "bad remote address\n", True),
    ("all-ones-local", (), (TUN, B, "255.255.255.255"), "", "bad local address\n", True),
    ("local-address-not-here", (), (TUN, B, "198.18.0.9"), "",
     "bind: {EADDRNOTAVAIL}\n", True),
    ("no-tun-rights-as-nobody", NOBODY, (TUN, B, A), "failed to init tun device\n", "", False),
    ("no-tun-rights-as-root", NO_NET_ADMIN, (TUN, B, A), "failed to init tun device\n", "", False),
    ("no-raw-socket-rights", NO_NET_RAW, (TUN, B, A), "", "socket: Operation not permitted\n", True),
]


class LinkWatch:
    """Records every change of a namespace's links while the block runs;
    a change made on lo at each end shows that nothing was missed."""

    def __init__(self, host, path):
        self.host = host
        self.path = path

    def mark(self, mtu, timeout):
        self.host.run("ip", "link", "set", "lo", "mtu", mtu)
        return wait_for(lambda: f"mtu {mtu} " in self.path.read_text(), timeout=timeout)

    def __enter__(self):
        self.file = open(self.path, "w")
        self.proc = self.host.popen("ip", "-o", "monitor", "link", stdout=self.file)
        # the monitor listens once a change made after its start shows in it
        assert any(self.mark(mtu, 0.5) for mtu in range(65000, 65020))
        return self

    def __exit__(self, *exc):
        try:
            if exc[0] is None:
                assert self.mark(65536, 10)
        finally:
            self.proc.kill()
            self.proc.wait()
            self.file.close()

    def seen(self, name):
        return any(f": {name}:" in line or f": {name}@" in line
                   for line in self.path.read_text().splitlines())


@pytest.mark.parametrize("build", BUILDS, ids=repr)
@pytest.mark.parametrize("prefix, argv, out, err, tun",
                         [c[1:] for c in FAILURES], ids=[c[0] for c in FAILURES])
def test_startup_failure(lab, tmp_path, build, prefix, argv, out, err, tun):
    if prefix == ARGV and build.emulator:
        # qemu-user gives the program its own name itself
        exe, prefix, argv = build.emulator, (), ("-0", argv[0], build.exe, *argv[1:])
    else:
        exe, prefix = build.exe, build.prefix(prefix)
    with LinkWatch(lab.a, tmp_path / "links") as watch:
        started, daemon = lab.start(lab.a, *argv, exe=exe, prefix=prefix)
    assert daemon is None
    err = err.format(**STRERROR[build.libc])
    assert (started.returncode, started.stdout, started.stderr) == (1, out, err)
    assert watch.seen(TUN) == tun
    assert lab.a.run("ip", "-o", "link", "show", "type", "tun").stdout == ""


# name, remote and local as given to a's daemon: each stands for a's peer
# and a's own underlay address (or, 0.0.0.0, for none in particular)
FORMS = [
    ("dotted", "198.18.0.2", "198.18.0.1"),
    ("three-parts", "198.18.2", "198.18.1"),
    ("two-parts", "198.1179650", "198.1179649"),
    ("one-number", "3323068418", "3323068417"),
    ("octal", "0306.022.0.02", "0306.022.0.01"),
    ("hex", "0xc6.0x12.0x0.0x2", "0xC6120001"),
    ("any-local", "198.18.0.2", "0.0.0.0"),
]


@pytest.mark.parametrize("remote, local", [c[1:] for c in FORMS], ids=[c[0] for c in FORMS])
def test_address_forms_start_a_working_tunnel(lab, remote, local):
    started, daemon = lab.start(lab.a, TUN, remote, local)
    assert (started.returncode, started.stdout, started.stderr) == (0, "", "")
    assert daemon
    lab.start(lab.b)
    assert lab.ping(lab.a, lab.b.inner, count=2) == 2


def test_empty_name_lets_the_kernel_name_the_interface(lab):
    started, daemon = lab.start(lab.a, "", lab.b.under, lab.a.under)
    assert (started.returncode, started.stdout, started.stderr) == (0, "", "")
    assert daemon
    links = lab.a.run("ip", "-o", "link", "show", "type", "tun").stdout.splitlines()
    assert len(links) == 1
    name = links[0].split(":")[1].strip()
    assert name.startswith("tun")
    # the interface is the daemon's: it carries the tunnel
    lab.a.run("ip", "addr", "add", f"{lab.a.inner}/24", "dev", name)
    lab.a.run("ip", "link", "set", name, "up")
    lab.start(lab.b)
    assert lab.ping(lab.a, lab.b.inner, count=2) == 2
