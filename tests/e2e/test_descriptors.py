import os
from pathlib import Path

from conftest import PY

# Starts the program with its lowest free descriptor above what select can
# hold, the way a parent that leaks descriptors would.
CROWD = """
import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
for _ in range(1100):
    os.set_inheritable(os.open("/dev/null", os.O_RDONLY), True)
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_descriptor_beyond_select_stops_startup(lab):
    started, daemon = lab.start(lab.a, prefix=(PY, "-c", CROWD), up=False)
    assert (started.returncode, started.stdout, started.stderr) == \
        (1, "", "descriptor too large for select\n")
    assert daemon is None


# Starts the program with standard input, output and error closed, as a
# careless parent might.
CLOSED = ("sh", "-c", 'exec "$@" <&- >&- 2>&-', "closed")


def test_closed_standard_streams_stay_out_of_the_tunnel(lab):
    started, daemon = lab.start(lab.a, prefix=CLOSED)
    assert started.returncode == 0 and daemon
    lab.start(lab.b)
    assert lab.ping(lab.a, lab.b.inner, 3) == 3
    fds = {int(fd.name): os.readlink(fd) for fd in Path(f"/proc/{daemon.pid}/fd").iterdir()}
    assert [fds.get(fd) for fd in (0, 1, 2)] == ["/dev/null"] * 3
    tunnel = [fd for fd, target in fds.items() if target == "/dev/net/tun" or target.startswith("socket:")]
    assert len(tunnel) == 2 and min(tunnel) > 2, fds
