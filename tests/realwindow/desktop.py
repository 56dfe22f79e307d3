"""A private desktop for driving Korvimo's real window as a person would.

Desktop starts an X server (Xvfb), a session D-Bus (through which the
accessibility bus is found and started) and the program, with Qt's own
widgets and file dialog. Widgets are found on the accessibility bus (AT-SPI)
by their text; clicks and keys are real X input from xdotool. Every process
started here, and every process those start, is ended and reaped when the
desktop closes, on failure too.

Runs under the system Python, which has Debian's python3-gi and the AT-SPI
bindings.
"""
import ctypes
import os
import signal
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402  (after the version is chosen)

PR_SET_CHILD_SUBREAPER = 36


class _CursorImage(ctypes.Structure):
    """XFixesCursorImage, the pointer's current cursor as the X server has it."""
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort),
                ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong),
                ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class _ClientMessage(ctypes.Structure):
    """XClientMessageEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    """XEvent: any event, 24 longs."""
    _fields_ = [("type", ctypes.c_int), ("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


CLIENT_MESSAGE = 33
STRUCTURE_NOTIFY_MASK = 1 << 17


class Failure(Exception):
    pass


def poll(what, probe, timeout=20.0, interval=0.1):
    """Calls probe until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def _descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name, in parentheses, may hold blanks.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def end_all_children(grace=3.0):
    """Ends every descendant of this process and reaps them. Orphans come to
    this process (a child subreaper), so none is left behind for process 1."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in _descendants(os.getpid()):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                time.sleep(0.05)


class Desktop:
    def __init__(self, program, width=1280, height=1024):
        self.program = program
        self.size = (width, height)
        self.tmp = tempfile.TemporaryDirectory(prefix="korvimo-desktop-")
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.started = []
        self.pointer = None
        self._display = None

    # -- starting and ending ------------------------------------------------

    def __enter__(self):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._display:
            self._x11.XCloseDisplay(ctypes.c_void_p(self._display))
            self._display = None
        end_all_children()
        self.tmp.cleanup()

    def _serve(self, command, what, env, timeout=20.0):
        """Starts a server that prints where it can be reached on the file
        descriptor given for "{fd}" in its command; returns that line."""
        read, write = os.pipe()
        command = [part.replace("{fd}", str(write)) for part in command]
        self.started.append(subprocess.Popen(command, pass_fds=[write], env=env,
                                             stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL))
        os.close(write)
        os.set_blocking(read, False)
        data = b""
        deadline = time.monotonic() + timeout
        try:
            while not data.endswith(b"\n"):
                try:
                    chunk = os.read(read, 256)
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise Failure(f"timed out waiting for {what}")
                    time.sleep(0.05)
                    continue
                if not chunk:
                    raise Failure(f"{what} ended before it was ready")
                data += chunk
        finally:
            os.close(read)
        return data.decode().strip()

    def _start(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "LANG": "C.UTF-8",
            "XDG_RUNTIME_DIR": os.path.join(self.tmp.name, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
        }
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        w, h = self.size
        env["DISPLAY"] = ":" + self._serve(
            ["Xvfb", "-displayfd", "{fd}", "-screen", "0", f"{w}x{h}x24", "-nolisten", "tcp",
             "-noreset"], "Xvfb", env)
        env["DBUS_SESSION_BUS_ADDRESS"] = self._serve(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address={fd}"],
            "the session bus", env)
        self.env = env
        self._x11 = ctypes.CDLL("libX11.so.6")
        self._x11.XOpenDisplay.restype = ctypes.c_void_p
        self._x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self._x11.XFree.argtypes = [ctypes.c_void_p]
        self._x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self._x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self._x11.XCreateSimpleWindow.restype = ctypes.c_ulong
        self._x11.XCreateSimpleWindow.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        for name in ("XMapRaised", "XDestroyWindow"):
            getattr(self._x11, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self._x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self._x11.XInternAtom.restype = ctypes.c_ulong
        self._x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self._x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self._x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                         ctypes.c_long, ctypes.c_void_p]
        self._x11.XPending.argtypes = [ctypes.c_void_p]
        self._x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self._xfixes = ctypes.CDLL("libXfixes.so.3")
        self._xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
        self._xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
        self._display = self._x11.XOpenDisplay(env["DISPLAY"].encode())
        if not self._display:
            raise Failure("cannot open the X display")
        # The pointer starts where the server put it; park it in a corner.
        self.xdotool("mousemove", "0", "0")
        self.pointer = (0, 0)

        # This process reads the accessibility tree: it needs the same buses.
        # A bus address of its own would hide Qt from the tree, so the
        # accessibility bus is found through the session bus only.
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        os.environ["DISPLAY"] = env["DISPLAY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = env["DBUS_SESSION_BUS_ADDRESS"]
        # AT-SPI connects once per process, on the buses it finds now: one
        # Desktop a process.
        Atspi.init()

    def launch(self, cwd, **env):
        """Starts the program in the folder cwd, with the environment
        variables `env` added, and waits for its window."""
        return Korvimo(self, cwd, env)

    # -- real input ---------------------------------------------------------

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL)

    def point_at(self, node):
        target = center(node)
        # Moving to where the pointer already is would wait for a motion
        # event that never comes: move only when it is elsewhere.
        if target != self.pointer:
            self.xdotool("mousemove", "--sync", *map(str, target))
            self.pointer = target

    def click(self, node):
        self.point_at(node)
        self.xdotool("click", "1")

    def click_at(self, point):
        """Clicks at the screen point (x, y), wherever the pointer is."""
        self.xdotool("mousemove", "--sync", *map(str, point), "click", "1")
        self.pointer = point

    def cover(self, box, seconds=0.5):
        """Covers the screen rectangle box (x, y, width, height) with a red
        window of another X client for a moment, then takes that away, as
        another program's window would come and go."""
        x, y, w, h = box
        root = self._x11.XDefaultRootWindow(self._display)
        window = self._x11.XCreateSimpleWindow(self._display, root, x, y, w, h, 0, 0, 0xFF0000)
        self._x11.XMapRaised(self._display, window)
        self._x11.XSync(self._display, 0)
        time.sleep(seconds)
        self._x11.XDestroyWindow(self._display, window)
        self._x11.XSync(self._display, 0)

    def ping(self, title, timeout=5.0):
        """Sends the visible window titled `title` the window manager's ping
        (_NET_WM_PING) and tells whether it answered within `timeout`
        seconds, as a window manager waits before it offers to kill it."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=self.env, capture_output=True, text=True, timeout=30)
        window = int(found.stdout.split()[0])
        x11, display = self._x11, self._display
        protocols = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        ping = x11.XInternAtom(display, b"_NET_WM_PING", 0)
        root = x11.XDefaultRootWindow(display)
        # The answer goes to the root window, to those who watch it.
        x11.XSelectInput(display, root, STRUCTURE_NOTIFY_MASK)
        event = _Event()
        event.client.type = CLIENT_MESSAGE
        event.client.window = window
        event.client.message_type = protocols
        event.client.format = 32
        stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
        event.client.data[:3] = [ping, stamp, window]
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        x11.XSync(display, 0)
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                while x11.XPending(display):
                    x11.XNextEvent(display, ctypes.byref(event))
                    answer = event.client
                    if event.type == CLIENT_MESSAGE and answer.message_type == protocols and \
                            list(answer.data[:3]) == [ping, stamp, window]:
                        return True
                time.sleep(0.05)
            return False
        finally:
            x11.XSelectInput(display, root, 0)
            x11.XSync(display, 0)

    def screenshot(self, box):
        """The pixels of the screen rectangle box, as RGB bytes."""
        x, y, w, h = box
        return subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "rgb:-"],
                              env=self.env, check=True, capture_output=True, timeout=30).stdout

    def cursor(self):
        """The serial number of the cursor the pointer shows now: each
        cursor shape the X server has been given has its own."""
        image = self._xfixes.XFixesGetCursorImage(self._display)
        if not image:
            raise Failure("the X server gives no cursor image")
        serial = image.contents.cursor_serial
        self._x11.XFree(image)
        return serial

    def settled_cursor(self):
        """The cursor, once it has stayed the same for a moment."""
        seen = []

        def steady():
            seen.append(self.cursor())
            return len(seen) > 1 and seen[-1] == seen[-2] and (seen[-1],)
        return poll("the cursor to settle", steady, interval=0.2)[0]

    def type(self, text, slower=0):
        # A character with no key of its own is typed through a key that is
        # remapped for it: slower, so that the program reads each one before
        # the key is remapped for the next. `slower` times again as slow, for
        # a busy machine.
        delay = (20 if text.isascii() else 50) * (1 + 2 * slower)
        self.xdotool("type", "--delay", str(delay), "--", text)

    def key(self, *keys):
        self.xdotool("key", "--delay", "20", *keys)


def center(node):
    box = node.get_extents(Atspi.CoordType.SCREEN)
    if box.width <= 0 or box.height <= 0:
        raise Failure(f"{node.get_name()!r} is not on the screen")
    return box.x + box.width // 2, box.y + box.height // 2


def extents(node):
    """The screen rectangle (x, y, width, height) that node covers."""
    box = node.get_extents(Atspi.CoordType.SCREEN)
    return box.x, box.y, box.width, box.height


def text_of(node):
    return node.get_text(0, node.get_character_count())


def walk(root):
    """root and everything below it in the accessibility tree."""
    todo = [root]
    while todo:
        node = todo.pop()
        yield node
        try:
            count = node.get_child_count()
        except Exception:
            continue
        for i in reversed(range(count)):
            child = node.get_child_at_index(i)
            if child is not None:
                todo.append(child)


def find(root, role, name=None, states=(), without=()):
    """The nodes below root of that role and name that have all the states
    `states` and none of `without`, in tree order."""
    found = []
    for node in walk(root):
        try:
            if node.get_role() != role or (name is not None and node.get_name() != name):
                continue
            state = node.get_state_set()
            if all(state.contains(s) for s in states) and \
                    not any(state.contains(s) for s in without):
                found.append(node)
        except Exception:
            # A node that went away while the tree was read.
            continue
    return found


class Korvimo:
    """The running program, its window and its accessibility tree."""

    def __init__(self, desktop, cwd, env):
        self.desktop = desktop
        self.stderr_path = os.path.join(desktop.tmp.name, f"korvimo-{time.monotonic_ns()}.err")
        # Qt's own widgets and file dialog unless `env` names a desktop
        # (XDG_CURRENT_DESKTOP) whose platform theme hands the dialogs to GTK.
        env = dict(desktop.env, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", **env)
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen([desktop.program], cwd=cwd, env=env,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=stderr)
        self.app = poll("korvimo on the accessibility bus", self._find_app, timeout=30)
        self.window = poll("korvimo's window", lambda: self._top_level(name="Korvimo"))

    def quit(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def _alive(self):
        if self.process.poll() is not None:
            raise Failure(f"korvimo exited with {self.process.returncode}:\n" + self.stderr())

    def _apps(self):
        """The program's applications on the accessibility bus: Qt's, and
        GTK's own once a GTK dialog has been made."""
        self._alive()
        desktop = Atspi.get_desktop(0)
        apps = (desktop.get_child_at_index(i) for i in range(desktop.get_child_count()))
        return [app for app in apps if app is not None and app.get_process_id() == self.process.pid]

    def _find_app(self):
        """Qt's application: the one that holds the window."""
        for app in self._apps():
            if any(child.get_name() == "Korvimo" for child in self._top_levels(app)):
                return app
        return None

    def _top_levels(self, app=None):
        """The windows and dialogs of `app`, Qt's by default."""
        self._alive()
        app = app or self.app
        children = (app.get_child_at_index(i) for i in range(app.get_child_count()))
        return [child for child in children if child is not None]

    def _top_level(self, name=None, role=None):
        for child in self._top_levels():
            if (name is None or child.get_name() == name) and \
                    (role is None or child.get_role() == role):
                return child
        return None

    # -- the window -------------------------------------------------------

    def button(self, text):
        """The window's button whose text is exactly `text`, blanks included."""
        found = find(self.window, Atspi.Role.PUSH_BUTTON, text)
        if len(found) != 1:
            raise Failure(f"{len(found)} buttons {text!r}")
        return found[0]

    def busy(self):
        """Whether the window's accessible state says busy, as the program
        has it now."""
        self.window.clear_cache()
        return self.window.get_state_set().contains(Atspi.StateType.BUSY)

    def log(self):
        found = find(self.window, Atspi.Role.TEXT, states=[Atspi.StateType.MULTI_LINE])
        if len(found) != 1:
            raise Failure(f"{len(found)} logs")
        return text_of(found[0])

    def page_fields(self):
        """The first and last page fields, left to right."""
        State = Atspi.StateType
        found = find(self.window, Atspi.Role.TEXT, states=[State.EDITABLE],
                     without=[State.MULTI_LINE])
        if len(found) != 2:
            raise Failure(f"{len(found)} page fields")
        return sorted(found, key=lambda node: center(node)[0])

    def wait_log(self, part, timeout=30.0):
        """Waits until the log holds `part`; returns the log."""
        return poll(f"{part!r} in the log", lambda: part in self.log() and self.log(),
                    timeout=timeout)

    # -- as a person works the window -------------------------------------

    def press(self, text):
        self.desktop.click(self.button(text))

    def fill(self, field, text, tries=5):
        """Clicks into a text field, replaces what it holds by typing `text`,
        and checks that it holds exactly that."""
        for attempt in range(tries):
            self.desktop.click(field)
            self.desktop.key("ctrl+a", "BackSpace")
            self.desktop.type(text, slower=attempt)
            try:
                return poll(f"{text!r} in the field", lambda: text_of(field) == text, timeout=3)
            except Failure:
                # A key that went astray (a non-Latin character typed through a
                # remapped key): try again.
                print(f"retyping {text!r}: the field held {text_of(field)!r}", file=sys.stderr)
                continue
        raise Failure(f"could not type {text!r}: the field holds {text_of(field)!r}")

    def type_pages(self, first, last):
        v1, v2 = self.page_fields()
        self.fill(v1, first)
        self.fill(v2, last)

    def _dialogs(self):
        """The accessibility paths of the open dialogs."""
        return {child.path for child in self._top_levels() if child.get_role() == Atspi.Role.DIALOG}

    def choose(self, path):
        """In the file dialog that opens, types the full path into its one
        text field (the file or folder name) and presses Return; waits until
        that dialog has closed."""
        dialog = poll("the file dialog", lambda: self._top_level(role=Atspi.Role.DIALOG))
        fields = find(dialog, Atspi.Role.TEXT, states=[Atspi.StateType.EDITABLE])
        if len(fields) != 1:
            raise Failure(f"{len(fields)} text fields in the file dialog")
        self.fill(fields[0], path)
        for _ in range(3):
            self.desktop.key("Return")
            try:
                return poll("the file dialog to close",
                            lambda: dialog.path not in self._dialogs(), timeout=5)
            except Failure:
                # Return closed the completion list only.
                print("the file dialog is still open: Return again", file=sys.stderr)
                continue
        raise Failure(f"the file dialog stayed open for {path!r}")

    def dialog_texts(self):
        """Once a file dialog is open, Qt's or GTK's, the names of its labels,
        buttons and column headers."""
        Role = Atspi.Role
        roles = {Role.LABEL, Role.PUSH_BUTTON, Role.TOGGLE_BUTTON, Role.TABLE_COLUMN_HEADER}

        def texts():
            found = set()
            for app in self._apps():
                for top in self._top_levels(app):
                    if top.get_role() not in (Role.DIALOG, Role.FILE_CHOOSER):
                        continue
                    for node in walk(top):
                        try:
                            if node.get_role() in roles and node.get_name():
                                found.add(node.get_name())
                        except Exception:
                            continue
            # The dialog's buttons are there once it is built.
            return found if len(found) > 4 else None
        return poll("a file dialog", texts)

    def wait_stderr(self, part, timeout=30.0):
        """Waits until what the program printed on standard error holds `part`."""
        return poll(f"{part!r} on standard error", lambda: part in self.stderr() and self.stderr(),
                    timeout=timeout)
