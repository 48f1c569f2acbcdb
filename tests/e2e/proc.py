"""Processes followed by id through /proc, for the end-to-end tests and the
benchmark alike: both start daemons that detach, so neither has a child
handle to wait on."""

import os
import select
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


def pidfd(pid):
    """A descriptor that names the process with id pid for as long as it is
    open, whichever process gets that id after it has been reaped; None if
    no process has the id."""
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return None


def ended(fd, timeout=0.0):
    """Whether the process that pidfd fd names has ended (a zombie has),
    waiting up to timeout seconds for it."""
    readable, _, _ = select.select([fd], [], [], timeout)
    return bool(readable)


def stop_pidfd(fd):
    """Stops the process that pidfd fd names, politely first; never another
    that has come to hold its id.  Gives whether it is gone."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            signal.pidfd_send_signal(fd, sig)
        except ProcessLookupError:
            return True
        if ended(fd, timeout=2):
            return True
    return False


def kill_pid(pid):
    """Stops one process by id, politely first, through a pidfd taken at
    once, so that the id cannot pass to another process between the
    signals.  Gives whether it is gone."""
    fd = pidfd(pid)
    if fd is None:
        return True
    try:
        return stop_pidfd(fd)
    finally:
        os.close(fd)


def status(pid):
    """The fields of /proc/<pid>/status as a dict of strings."""
    text = Path(f"/proc/{pid}/status").read_text()
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


def rss_kib(pid):
    return int(status(pid)["VmRSS"].split()[0])


def anon_kib(pid):
    """The process's own memory in use: RSS less the pages of its files,
    such as code first run late (a path an error takes), which no leak
    makes grow."""
    return int(status(pid)["RssAnon"].split()[0])


def snmp_counter(text, group, name):
    """A counter from the text of /proc/net/snmp, or of another table there
    in its form (netstat's TcpExt): a line of names, then one of values."""
    rows = [line.split() for line in text.splitlines() if line.startswith(group + ":")]
    return int(rows[1][rows[0].index(name)])
