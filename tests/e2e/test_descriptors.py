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
