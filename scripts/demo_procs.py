"""The keeping of the demo's processes: their ports, start, watch, restart
and stop.

Ports: the loopback ports the programs listen on come from a block of
ports that this run holds by a lock, the same locks the tests' port picker
takes (tests/common/GwTestPorts.h), so that no test running beside the
demo is handed one of them before the program meant to listen on it is up.

Processes: each process is started in a session of its own (Ctrl-C reaches
the demo only, which stops everything in order) and never outlives the
demo. A process that ends without the demo ending it is one line, worded
as what the demo knows of its end ("ended: exit status 0", "ended: killed
by SIGKILL"). A block program (kesto, quorb, tolv) that ends so is started
again after a short delay, as the process manager does on a board, with
one line each, at most RESTARTS times within WINDOW seconds; after that it
is left down for the rest of the run, with one line saying so (only a new
run starts it again). What the demo ends itself (a step of its scene, the
stop at its end) is never started again.
"""
import ctypes
import errno
import fcntl
import os
import random
import signal
import socket
import stat
import subprocess
import time

# The tests' port blocks: 128 ports a block from 21000 up to the kernel's
# ephemeral range, each held by an flock on its file in LOCK_DIR.
PORTS_FIRST = 21000
PORTS_BLOCK = 128
LOCK_DIR = "/tmp/gw-test-ports"


def ephemeral_low():
    """The lowest port the kernel picks by itself for an unbound socket."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def open_shared_dir(path):
    """The descriptor of the locks' folder, shared by every user that runs
    tests and so made like /tmp itself (mode 1777); (None, why) when it is
    not one to use. What stands at the path is never followed: another
    user's link there would otherwise have a root run change the mode of
    whatever it points to. Taken only when it is a folder of root or of
    this user; one of this user's own whose mode the umask cut is given its
    mode by descriptor."""
    try:
        os.mkdir(path, 0o700)  # never follows a link; its mode is set below
    except OSError:
        pass
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None, "not a folder (a link, a file, or none could be made)"
    st = os.fstat(fd)
    why = None
    if st.st_uid not in (0, os.geteuid()):
        why = "a folder of another user"
    elif st.st_mode & 0o7777 != 0o1777:
        try:
            if st.st_uid != os.geteuid():
                raise PermissionError
            os.fchmod(fd, 0o1777)
        except OSError:
            why = "a folder whose mode is not 1777 and cannot be made so"
    if why is not None:
        os.close(fd)
        return None, why
    return fd, None


def lock_block(dir_fd, n, refused=None):
    """The descriptor that holds the lock of port block n (its file in the
    folder dir_fd) while it is open; None when another run or test has the
    block, or when its file is not one to use (then refused[n], if a dict is
    given, says what it is).

    The folder is every user's: what stands at a block's name may be another
    user's. So the name is never followed (a link), the open never waits (a
    FIFO there would block it for good), and the file is taken only as a
    regular file of root or of this user with one name that nobody else may
    open: another user who could open it could hold its lock, and so the
    block, for as long as he likes. A file is created mode 0600; one of this
    user's own that others may open (made before that rule) is given mode
    0600 by descriptor, so the lock stays on the one file every run opens."""
    path = str(n)
    # The files are only locked, never written, so reading them is all it
    # takes. A name already there is opened without O_CREAT, which some
    # kernels refuse on another user's file in a sticky folder before it
    # can be looked at.
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    fault = None
    try:
        try:
            fd = os.open(path, flags, dir_fd=dir_fd)
        except FileNotFoundError:
            try:
                fd = os.open(path, flags | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=dir_fd)
            except FileExistsError:
                fd = os.open(path, flags, dir_fd=dir_fd)
    except OSError as e:
        # else: a file of another user that only he may open, or none could be made
        if e.errno == errno.ELOOP:
            fault = "a symbolic link"
        fd = None
    if fd is not None:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            fault = "not a regular file"
        elif st.st_uid not in (0, os.geteuid()):
            fault = "a file of another user"
        elif st.st_nlink != 1:
            fault = "a file with a second name"
        elif st.st_mode & 0o077:
            try:
                if st.st_uid != os.geteuid():
                    raise PermissionError
                os.fchmod(fd, 0o600)
            except OSError:
                fault = "a file others may open, whose mode cannot be made 0600"
        if fault is None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return fd
            except OSError:
                pass
        os.close(fd)
    if fault is not None and refused is not None:
        refused[n] = fault
    return None


class Ports:
    """Distinct free TCP ports for the programs, from a block this run holds.

    The block lies below the kernel's ephemeral range, where the kernel never
    picks a port by itself (for the programs' own outgoing connections), and
    its lock keeps the tests' port picker off it for as long as this process
    lives. Within it a port still in use (a leftover of an earlier run) is
    skipped. Picked ports are held bound until release(), just before the
    programs start."""

    def __init__(self):
        self.held = []
        self.lock = None
        low = ephemeral_low()
        count = max(0, (low - PORTS_FIRST) // PORTS_BLOCK)
        dir_fd, why = open_shared_dir(LOCK_DIR)
        if dir_fd is None:
            count = 0
        start = random.randrange(count) if count else 0
        refused = {}  # the blocks whose file is not one to use, and why
        for i in range(count):
            n = (start + i) % count
            self.lock = lock_block(dir_fd, n, refused)
            if self.lock is not None:
                self.first = PORTS_FIRST + n * PORTS_BLOCK
                self.last = self.first + PORTS_BLOCK
                self.what = f"ports {self.first} to {self.last - 1}, held by the lock {LOCK_DIR}/{n}"
                break
        else:
            # No block to be had: the whole range, unlocked.
            self.first, self.last = PORTS_FIRST, max(low, PORTS_FIRST + 2)
            self.what = (f"ports {self.first} to {self.last - 1} ("
                         + (f"{LOCK_DIR} is {why}: not used" if why else f"no free block to lock in {LOCK_DIR}") + ")")
        if refused:
            n, fault = next(iter(refused.items()))
            self.what += f"; {LOCK_DIR}/{n} is {fault}: not used" + (
                f" (and {len(refused) - 1} more)" if len(refused) > 1 else "")
        if dir_fd is not None:
            os.close(dir_fd)  # the block's lock stays held by its own descriptor
        # The block's first port stays free: a test may take the port above
        # the last one of its own block (kesto's link listener takes its
        # port + 1).
        self.first += 1
        self.next = self.first

    @staticmethod
    def bound(port):
        s = socket.socket()
        try:
            s.bind(("", port))
            return s
        except OSError:
            s.close()
            return None

    def take(self, pair=False):
        """A free port (pair: and the one above it, which kesto's link
        listener takes)."""
        for _ in range(self.last - self.first):
            if self.next + (1 if pair else 0) >= self.last:
                self.next = self.first
            port = self.next
            self.next += 1
            s = self.bound(port)
            if s is None:
                continue
            if not pair:
                self.held.append(s)
                return port
            t = self.bound(port + 1)
            if t is None:
                s.close()
                continue
            self.next += 1
            self.held += [s, t]
            return port
        raise RuntimeError(f"no free loopback port among {self.what}")

    def release(self):
        """Lets the programs bind the ports taken; the block stays held."""
        for s in self.held:
            s.close()
        self.held = []


def status_text(rc):
    """A process's end as its exit status tells it."""
    if rc is not None and rc < 0:
        try:
            return f"killed by {signal.Signals(-rc).name}"
        except ValueError:
            return f"killed by signal {-rc}"
    return f"exit status {rc}"


class Proc:
    """One process started: its label, Popen, output file and, for a block
    program, how to start it again (a function returning the new Popen)."""

    def __init__(self, label, popen, out, restart):
        self.label, self.popen, self.out, self.restart = label, popen, out, restart
        self.told = False  # its end was told, or the keeper's owner ended it
        self.why = None  # how the stop list tells an end the owner made before the stop


class Keeper:
    RESTART_DELAY = 1.0  # seconds from an end to the restart
    RESTARTS = 3  # at most this many restarts of a program...
    WINDOW = 60.0  # ...within this many seconds, else it is left down

    def __init__(self, say, base):
        self.say = say
        self.base = base  # outputs are named relative to it
        self.procs = []  # Proc, in start order
        self.ended = []  # labels of the processes that ended on their own
        self.pending = []  # [due time, Proc]: block programs to start again
        self.restarts = {}  # label -> times of its restarts within the window
        self.stopping = False  # set at the stop: nothing is started again

    def find(self, p):
        return next((pr for pr in self.procs if pr.popen is p), None)

    def start(self, label, argv, out, cwd, env, restart=None):
        """Starts argv with its output (both streams) appended to out;
        restart: how to start it again when it ends without the keeper ending it."""
        f = open(out, "ab")

        def child():
            os.setsid()  # Ctrl-C reaches the demo only, which stops everything in order
            try:
                ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: never outlive the demo
            except (OSError, AttributeError):
                pass

        try:
            p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                 preexec_fn=child, close_fds=True)
        finally:
            f.close()
        self.procs.append(Proc(label, p, out, restart))
        return p

    def watch(self):
        """One line for each process that ended without the owner ending it;
        a block program among them is started again once its delay has
        passed, unless it was restarted too often or the stop has begun."""
        now = time.monotonic()
        for pr in self.procs:
            if pr.told or pr.popen.poll() is None:
                continue
            pr.told = True
            self.ended.append(pr.label)
            out = pr.out if os.path.exists(pr.out) and os.path.getsize(pr.out) > 0 else None
            self.say("exit", f"{pr.label} (pid {pr.popen.pid}) ended: {status_text(pr.popen.returncode)}"
                             + (f"; its output: {os.path.relpath(out, self.base)}" if out else ""))
            if pr.restart is None or self.stopping:
                continue
            recent = [t for t in self.restarts.get(pr.label, []) if now - t < self.WINDOW]
            self.restarts[pr.label] = recent
            if len(recent) >= self.RESTARTS:
                self.say("manager", f"leaves {pr.label} down: it was started again {len(recent)} times within "
                                    f"{self.WINDOW:.0f} s; it stays down for the rest of this run (only a new "
                                    "scripts/run starts it again)")
            else:
                self.pending.append([now + self.RESTART_DELAY, pr])
        for item in list(self.pending):
            due, pr = item
            if self.stopping:
                self.pending.remove(item)
            elif now >= due:
                self.pending.remove(item)
                self.restarts.setdefault(pr.label, []).append(now)
                self.say("manager", f"restarts {pr.label} (pid {pr.popen.pid} ended: "
                                    f"{status_text(pr.popen.returncode)})")
                pr.restart()

    def cancel_restart(self, p):
        """The owner starts p's program again itself: p's pending restart is dropped."""
        self.pending = [item for item in self.pending if item[1].popen is not p]

    def end(self, p, why=None, sig=signal.SIGTERM):
        """Ends a running process: sig (SIGTERM: then SIGKILL after 5 s).
        why: how the stop list tells it, when the owner ends it before the
        stop. It is not started again."""
        pr = self.find(p)
        if pr is not None:
            pr.told = True
            pr.why = why or pr.why
        p.send_signal(sig)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def stop(self, label, p):
        """Stops one process at the end, with one line: stopped now, ended
        by the owner before (and how), or had ended."""
        self.stopping = True
        self.watch()  # an end of its own is told first
        pr = self.find(p)
        if p.poll() is None:
            self.end(p)
            self.say("stop", f"{label} (pid {p.pid})")
        elif pr is not None and pr.why:
            self.say("stop", f"{label} (pid {p.pid}): {pr.why}")
        else:
            self.say("stop", f"{label} (pid {p.pid}): had ended, {status_text(p.returncode)}")

    def drop_empty_outputs(self):
        """Only a process that printed something keeps its output file."""
        for pr in self.procs:
            if os.path.exists(pr.out) and os.path.getsize(pr.out) == 0:
                os.remove(pr.out)
