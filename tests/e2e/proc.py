"""Processes followed by id through /proc, for the end-to-end tests and the
benchmark alike: both start daemons that detach, so neither has a child
handle to wait on."""

import os
import signal
import time
from pathlib import Path


def wait_for(cond, timeout=5.0, step=0.02):
    """Polls cond until it gives something true; gives its last value."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, which may
    itself hold spaces and parentheses: [0] is the state, [2] the process
    group, [3] the session, [11] and [12] utime and stime."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def pid_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        return stat_fields(pid)[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def kill_pid(pid):
    """Stops one process by id, politely first.  Gives whether it is gone."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return True
        if wait_for(lambda: not pid_alive(pid), timeout=2):
            return True
    return False


def status(pid):
    """The fields of /proc/<pid>/status as a dict of strings."""
    text = Path(f"/proc/{pid}/status").read_text()
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


def rss_kib(pid):
    return int(status(pid)["VmRSS"].split()[0])


def snmp_counter(text, group, name):
    """A counter from the text of /proc/net/snmp, or of another table there
    in its form (netstat's TcpExt): a line of names, then one of values."""
    rows = [line.split() for line in text.splitlines() if line.startswith(group + ":")]
    return int(rows[1][rows[0].index(name)])
