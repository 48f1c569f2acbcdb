"""A stand-in for netifd for the OpenWrt tests: its interfaces and shell
protocols, step by step as netifd's public source has them, so that what
the package's scripts ask of it can be followed with what netifd does next.

From interface.c: interface_set_up (an interface that is not available gets
the error NO_DEVICE and no set-up), interface_set_down (ubus's down, which
clears autostart), __interface_set_down, interface_set_available (an
interface made unavailable is taken down at once), interface_proto_cb
(IFPEV_UP; IFPEV_DOWN, after which interface_handle_config_change sets an
interface that is autostart and available up again at once;
IFPEV_LINK_LOST) and interface_event, which tells an interface's users and
those of every interface.  From proto-shell.c: proto_shell_handler (the
set-up and teardown scripts; a teardown during a set-up's script aborts
it), proto_shell_task_finish (a set-up script that ends with no command
running is torn down at once), the notifications of proto_shell_notify
(link up or lost, run and kill command, error, available, host dependency)
and the dependencies (proto_shell_update_host_dep,
proto_shell_check_dependencies, proto_shell_if_up_cb, proto_shell_if_down_cb;
a set-up clears them).  From main.c's netifd_start_process: a script is run
at once, and one that is missing ends with status 127; starting one ends
the one before unasked.  From ubus.c and /sbin/ifup: ifup is a reload, a
down and an up.  From config.c: a reload of unchanged sections changes none
of them and then starts what is pending (interface_start_pending).  The
handlers are read once, at netifd's start.

Left out, as they change none of this: devices, addresses and routes (the
underlay interface routes to every peer while it is up), the timers (every
script here ends when it is killed), renew and checkup, aliases and
dynamic interfaces.  The static protocol stands for lan's and wan's, which
come up and go down at once."""

import collections

DOWN, SETUP, UP, TEARDOWN = "down", "setup", "up", "teardown"
# a shell protocol's own states
IDLE, ABORT = "idle", "setup abort"
# ubus's status codes, libubus's ubusmsg.h
OK, NOT_FOUND, PERMISSION_DENIED, NOT_SUPPORTED = 0, 4, 6, 8


def alive(process):
    return process is not None and process.alive


class Process:
    """A script or a protocol's command that netifd started: it takes its
    steps, one event each, then ends, unless it lasts until it is killed."""

    def __init__(self, netifd, steps, lasts, done, status=0):
        self.netifd, self.steps, self.lasts, self.done, self.status = netifd, list(steps), lasts, done, status
        self.alive = True
        netifd.later(self.step)

    def step(self):
        if not self.alive:
            return
        if self.steps:
            self.steps.pop(0)()
            self.netifd.later(self.step)
        elif not self.lasts:
            self.end()

    def kill(self):
        self.steps.clear()
        self.netifd.later(self.end)

    def end(self):
        if self.alive:
            self.alive = False
            self.done(self, self.status)


class Dependency:
    """A host dependency of a shell protocol: met once an interface routes
    to host, or with no host, once the interface named is up."""

    def __init__(self, state, host, interface):
        self.state, self.host, self.interface = state, host, interface
        self.any = not host and bool(interface)
        self.iface = None
        self.waits = True  # proto_shell_if_up_cb, else proto_shell_if_down_cb


class Shell:
    """A shell handler: the protocols one script adds, and what its set-up
    and teardown ask of netifd, as behaviour(netifd, interface, action)
    gives it: (steps, whether the script then lasts until it is killed)."""

    def __init__(self, script, behaviour, available=True):
        self.script, self.behaviour, self.available = script, behaviour, available


class Static:
    """lan's and wan's protocol, up and down at once, on a device that is
    there."""

    available = True


class ShellState:
    def __init__(self, iface, handler):
        self.iface, self.handler = iface, handler
        self.sm = IDLE
        self.script = self.task = None
        self.task_killed = False
        self.deps = []
        self.last_error = -1


class Interface:
    def __init__(self, name, proto, options, handler):
        self.name, self.proto, self.options, self.handler = name, proto, options, handler
        self.state = DOWN
        self.autostart = options.get("auto", "1") != "0"
        self.available = False
        self.errors = []
        self.users = []
        self.shell = ShellState(self, handler) if isinstance(handler, Shell) else None


class Netifd:
    def __init__(self, sections, handlers, underlay="wan"):
        """sections: the interfaces of /etc/config/network as (name, proto,
        options); handlers: each protocol's, as read at start."""
        self.queue = collections.deque()
        self.log = []
        self.all_users = []
        self.underlay = underlay
        self.config_init = True
        self.interfaces = {name: Interface(name, proto, options, handlers[proto])
                           for name, proto, options in sections}
        for iface in self.interfaces.values():
            if iface.handler.available:
                self.set_available(iface, True)
        self.config_init = False
        self.start_pending()

    # the event loop: each process's step and end is an event of its own
    def later(self, event):
        self.queue.append(event)

    def settle(self, limit=100000):
        """Runs events until none is left, or limit have run: whether none
        is left."""
        for _ in range(limit):
            if not self.queue:
                return True
            self.queue.popleft()()
        return not self.queue

    def setups(self, name):
        return self.log.count(f"Interface '{name}' is setting up now")

    def running(self, name):
        """Whether a script or command of the interface's runs."""
        s = self.interfaces[name].shell
        return alive(s.script) or alive(s.task)

    # ubus: network.interface.<name>'s up, down, status and notify_proto,
    # network's reload
    def call(self, command):
        """ifup or ifdown NAME, as /sbin/ifup calls ubus."""
        verb, name = command.split()
        assert verb in ("ifup", "ifdown"), command
        iface = self.interfaces[name]
        if verb == "ifup":
            self.reload()
        self.set_down(iface)
        if verb == "ifup":
            self.set_up(iface)

    def reload(self):
        self.start_pending()

    def status(self, name):
        iface = self.interfaces[name]
        return dict(up=iface.state == UP, pending=iface.state == SETUP, available=iface.available,
                    autostart=iface.autostart, errors=list(iface.errors))

    def notify(self, name, action, *args):
        iface = self.interfaces.get(name)
        if iface is None:
            return NOT_FOUND
        s = iface.shell
        if s is None:
            return NOT_SUPPORTED
        if action == "link":
            if s.sm in (TEARDOWN, ABORT):
                return PERMISSION_DENIED
            if not args[0]:
                self.proto_event(iface, "link lost")
                return OK
            self.proto_event(iface, UP)
            if s.sm not in (ABORT, TEARDOWN):
                s.sm = IDLE
        elif action == "run":
            if s.sm in (TEARDOWN, ABORT):
                return PERMISSION_DENIED
            if s.task is not None:
                s.task.alive = False
            s.task = Process(self, (), True, lambda p, status: self.task_ended(iface, p, status))
        elif action == "kill":
            if alive(s.task):
                s.task_killed = True
                s.task.kill()
        elif action == "error":
            iface.errors.append((iface.proto, args[0]))
        elif action == "available":
            # jshn's boolean, as proto_set_available is given it
            self.set_available(iface, args[0] in (True, 1, "1"))
        elif action == "dependency":
            if s.sm in (TEARDOWN, ABORT):
                return PERMISSION_DENIED
            dep = Dependency(s, *args)
            self.add_user(dep, None)
            s.deps.append(dep)
            self.update_host_dep(dep)
            return OK if dep.iface else NOT_FOUND
        else:
            raise ValueError(action)
        return OK

    # interface.c
    def start_pending(self):
        for iface in self.interfaces.values():
            if iface.available and iface.autostart:
                self.set_up(iface)

    def set_up(self, iface):
        iface.autostart = True
        if iface.state != DOWN:
            return
        iface.errors.clear()
        if not iface.available:
            iface.errors.append(("interface", "NO_DEVICE"))
            return
        self.log.append(f"Interface '{iface.name}' is setting up now")
        iface.state = SETUP
        if self.proto_command(iface, SETUP):
            self.mark_down(iface)
            iface.errors.append(("interface", "SETUP_FAILED"))

    def set_down(self, iface):
        iface.autostart = False
        self._set_down(iface)

    def _set_down(self, iface):
        if iface.state not in (UP, SETUP):
            return
        was, iface.state = iface.state, TEARDOWN
        if was == UP:
            self.event(iface, DOWN)
        self.proto_command(iface, TEARDOWN)

    def set_available(self, iface, available):
        if iface.available == available:
            return
        iface.available = available
        if not available:
            self._set_down(iface)
        elif iface.autostart and not self.config_init:
            self.set_up(iface)

    def mark_down(self, iface):
        was, iface.state = iface.state, DOWN
        if was == UP:
            self.event(iface, DOWN)

    def proto_event(self, iface, ev):
        if ev == UP:
            if iface.state != SETUP:
                self.event(iface, "update")
                return
            iface.state = UP
            self.event(iface, UP)
            self.log.append(f"Interface '{iface.name}' is now up")
        elif ev == DOWN:
            if iface.state == DOWN:
                return
            self.log.append(f"Interface '{iface.name}' is now down")
            self.mark_down(iface)
            if iface.autostart and iface.available:
                self.set_up(iface)
        elif iface.state == UP:
            self.log.append(f"Interface '{iface.name}' has lost the connection")
            self.mark_down(iface)
            iface.state = SETUP

    def event(self, iface, ev):
        for dep in list(iface.users) + list(self.all_users):
            if dep.waits:
                if ev != DOWN:
                    self.update_host_dep(dep)
            elif ev == DOWN:
                self.if_down(dep)

    def add_user(self, dep, iface):
        dep.iface = iface
        (iface.users if iface else self.all_users).append(dep)

    def remove_user(self, dep):
        (dep.iface.users if dep.iface else self.all_users).remove(dep)
        dep.iface = None

    # proto.c's interface_proto_event
    def proto_command(self, iface, cmd):
        if iface.shell is not None:
            return self.shell_command(iface, cmd)
        self.proto_event(iface, UP if cmd == SETUP else DOWN)
        return 0

    # proto-shell.c
    def shell_command(self, iface, cmd):
        s = iface.shell
        if cmd == SETUP:
            if s.sm != IDLE:
                return -1
            s.last_error = -1
            for dep in s.deps:
                self.remove_user(dep)
            s.deps = []
            s.sm = SETUP
            self.run_script(iface, "setup")
            return 0
        if s.sm == SETUP and alive(s.script):
            s.script.kill()
            if alive(s.task):
                s.task.kill()
            s.sm = ABORT
            return 0
        if s.sm in (SETUP, IDLE):
            s.sm = TEARDOWN
            self.run_script(iface, "teardown")
            return 0
        return 0 if s.sm == TEARDOWN else -1

    def run_script(self, iface, action):
        s = iface.shell
        if s.script is not None:
            s.script.alive = False

        def done(script, status):
            self.task_finish(iface, script)

        if not s.handler.script.exists():
            s.script = Process(self, (), False, done, 127)
        else:
            steps, lasts = s.handler.behaviour(self, iface, action)
            s.script = Process(self, steps, lasts, done)

    def task_ended(self, iface, task, status):
        s = iface.shell
        if s.sm in (IDLE, SETUP):
            s.last_error = status
        self.task_finish(iface, task)

    def task_finish(self, iface, task):
        s = iface.shell
        if s.sm in (IDLE, SETUP):
            if task is s.task:
                if s.sm == IDLE:
                    self.proto_event(iface, "link lost")
                self.shell_command(iface, TEARDOWN)
            elif task is s.script and s.sm == SETUP and not alive(s.task):
                self.shell_command(iface, TEARDOWN)
        elif s.sm == ABORT:
            if not alive(s.script) and not alive(s.task):
                s.sm = IDLE
                self.shell_command(iface, TEARDOWN)
        elif not alive(s.script):
            if alive(s.task):
                if not s.task_killed:
                    s.task.kill()
                return
            s.sm = IDLE
            self.proto_event(iface, DOWN)

    def update_host_dep(self, dep):
        if dep.iface is None:
            through = self.interfaces.get(dep.interface) if dep.interface else None
            if dep.interface and (through is None or through.state != UP):
                through = None
            elif not dep.any:
                through = self.route(through)
            if through is not None:
                self.remove_user(dep)
                dep.waits = False
                self.add_user(dep, through)
        self.set_available(dep.state.iface, all(d.iface for d in dep.state.deps))

    def route(self, through):
        """The interface whose route reaches a peer, through the one given
        (interface_ip_add_target_route): here the underlay routes to all."""
        through = through or self.interfaces.get(self.underlay)
        return through if through is not None and through.state == UP else None

    def if_down(self, dep):
        self.remove_user(dep)
        dep.waits = True
        self.add_user(dep, None)
        iface = dep.state.iface
        if dep.state.sm == IDLE:
            self.proto_event(iface, "link lost")
            self.shell_command(iface, TEARDOWN)
