"""Sync-state emblems on the items of Skyfold's drive, for Nautilus, Nemo and Caja.

The state of an item comes from its extended attributes on the mounted drive
("user.cloud.state", "user.cloud.pin", "user.cloud.transfer_status"), which the drive answers
from its own records: asking never reads a file's content, never downloads a byte and never
waits for the network. The file manager's thread does no I/O at all: it answers from a cache
and, for an item it has not seen, a worker thread reads the attributes and completes the
request later (update_file_info_full). Items in a passing state (syncing, partly present) are
read again every two seconds, the others every thirty, and the file manager is asked to show
an item again when its state changed.

Run as a program (python3 skyfold_emblems.py PATH...) it prints each path's state and emblem.
"""

import errno
import os
import sys
import threading
import time

STATE_ATTR = "user.cloud.state"
PIN_ATTR = "user.cloud.pin"
TRANSFER_ATTR = "user.cloud.transfer_status"

# Icon names every common theme (Adwaita, Breeze, Mint, MATE) carries.
EMBLEMS = {
    "in-sync": "emblem-default",
    "syncing": "emblem-synchronizing",
    "cloud-only": "emblem-web",
    "partial": "emblem-downloads",
    "kept": "emblem-favorite",
    "error": "emblem-important",
}
PASSING = ("syncing", "partial")
RECHECK_PASSING = 2.0
RECHECK_STABLE = 30.0
FORGET_AFTER = 600.0
MAX_SHOWN = 5000


def drive_root():
    """The drive's folder: $SKYFOLD_DRIVE, else ~/BrivonDrive."""
    root = os.environ.get("SKYFOLD_DRIVE") or os.path.join(os.path.expanduser("~"), "BrivonDrive")
    return os.path.realpath(root)


def in_drive(path, root):
    return path.startswith(root + os.sep)


def _attr(path, name):
    return os.getxattr(path, name, follow_symlinks=False).decode("utf-8", "replace")


def read_state(path):
    """The sync state of `path` (a key of EMBLEMS), or None for an item without one."""
    try:
        words = _attr(path, STATE_ATTR).split()
    except OSError as e:
        if e.errno in (errno.ENODATA, errno.ENOTSUP, errno.ENOENT, errno.ENOTDIR, errno.EACCES, errno.EPERM):
            return None
        return "error"  # the drive could not tell (for example an I/O error)
    if not words:
        return None
    folder = "populated" in words or "on-demand" in words
    # A folder's "not-in-sync" only means it is to be listed again; a file's, that a change
    # is on its way.
    if words[0] == "ordinary" or "pending" in words or ("not-in-sync" in words and not folder):
        return "syncing"
    try:
        if int(_attr(path, TRANSFER_ATTR) or "0") != 0:
            return "syncing"
    except (OSError, ValueError):
        pass
    if "partial" in words:
        return "partial"
    if "dehydrated" in words or "on-demand" in words:
        return "cloud-only"
    try:
        if _attr(path, PIN_ATTR) == "pinned":
            return "kept"
    except OSError:
        pass
    return "in-sync"


class StateReader:
    """The states of the items a file manager asked about, read on a thread of its own.

    lookup(path) answers at once from the cache, (known, state), and has the path read when
    it is unknown; the paths asked about are read again when due and forgotten once nobody has
    asked about them for FORGET_AFTER seconds. on_change(path, state) is called on the reader's
    thread for each state read that differs from the one before (the first included).
    """

    def __init__(self, on_change, read=read_state):
        self._on_change = on_change
        self._read = read
        self._lock = threading.Condition()
        self._states = {}  # path -> (state, when read)
        self._asked = {}  # path -> when last asked about
        self._queue = []
        self._queued = set()
        self._thread = threading.Thread(target=self._run, name="skyfold-emblems", daemon=True)
        self._thread.start()

    def lookup(self, path):
        with self._lock:
            self._asked[path] = time.monotonic()
            known = self._states.get(path)
            if known is None:
                self._enqueue(path)
                return False, None
            return True, known[0]

    def _enqueue(self, path):
        if path not in self._queued:
            self._queued.add(path)
            self._queue.append(path)
            self._lock.notify()

    def _due(self, now):
        for path in [p for p, when in self._asked.items() if now - when >= FORGET_AFTER]:
            del self._asked[path]
            self._states.pop(path, None)
        for path, (state, when) in self._states.items():
            if now - when >= (RECHECK_PASSING if state in PASSING else RECHECK_STABLE):
                self._enqueue(path)

    def _run(self):
        while True:
            with self._lock:
                while not self._queue:
                    self._lock.wait(timeout=RECHECK_PASSING / 2)
                    self._due(time.monotonic())
                path = self._queue.pop(0)
                self._queued.discard(path)
                before = self._states.get(path)
            state = self._read(path)
            with self._lock:
                self._states[path] = (state, time.monotonic())
            if before is None or before[0] != state:
                try:
                    self._on_change(path, state)
                except Exception:  # a file manager's callback must not end the reader
                    pass


def _file_manager():
    """The extension module of the file manager that loads this file, or None."""
    try:
        import gi
    except ImportError:
        return None
    try:
        with open("/proc/self/comm") as f:
            program = f.read().strip()
    except OSError:
        program = ""
    choices = [("Nautilus", "4.0"), ("Nautilus", "3.0"), ("Nemo", "3.0"), ("Caja", "2.0")]
    choices.sort(key=lambda c: 0 if c[0].lower() in program.lower() else 1)
    for name, version in choices:
        try:
            gi.require_version(name, version)
            module = __import__("gi.repository", fromlist=[name])
            return getattr(module, name)
        except (ImportError, ValueError, AttributeError):
            continue
    return None


FM = _file_manager()

if FM is not None:
    from gi.repository import GLib, GObject

    class SkyfoldEmblems(GObject.GObject, FM.InfoProvider):
        def __init__(self):
            super().__init__()
            self._root = drive_root()
            self._waiting = {}  # path -> [(provider, handle, closure, file)]
            self._shown = {}  # path -> file info, to be asked again when its state changes
            self._reader = StateReader(lambda path, state: GLib.idle_add(self._changed, path, state))

        def update_file_info_full(self, provider, handle, closure, file):
            location = file.get_location()
            path = location.get_path() if location is not None else None
            if path is None or not in_drive(path, self._root):
                return FM.OperationResult.COMPLETE
            self._shown.pop(path, None)
            self._shown[path] = file
            if len(self._shown) > MAX_SHOWN:  # the oldest asked about are asked again when shown
                del self._shown[next(iter(self._shown))]
            known, state = self._reader.lookup(path)
            if not known:
                self._waiting.setdefault(path, []).append((provider, handle, closure, file))
                return FM.OperationResult.IN_PROGRESS
            if state is not None:
                file.add_emblem(EMBLEMS[state])
            return FM.OperationResult.COMPLETE

        def cancel_update(self, provider, handle):
            for path, waiting in list(self._waiting.items()):
                self._waiting[path] = [w for w in waiting if w[1] != handle]
                if not self._waiting[path]:
                    del self._waiting[path]

        def _changed(self, path, state):
            waiting = self._waiting.pop(path, [])
            for provider, handle, closure, file in waiting:
                if state is not None:
                    file.add_emblem(EMBLEMS[state])
                FM.info_provider_update_complete_invoke(closure, provider, handle, FM.OperationResult.COMPLETE)
            shown = self._shown.get(path)
            if not waiting and shown is not None:
                shown.invalidate_extension_info()
            return False


def main(paths, timeout=10.0):
    """Prints "path<TAB>state<TAB>emblem" for each path, asked as a file manager asks (through
    the reader's thread); 1 when some path had no answer within `timeout` seconds."""
    done = threading.Condition()
    answers = {}

    def changed(path, state):
        with done:
            answers[path] = state
            done.notify_all()

    reader = StateReader(changed)
    wanted = [os.path.abspath(p) for p in paths]
    for path in wanted:
        reader.lookup(path)
    deadline = time.monotonic() + timeout
    with done:
        while len(answers) < len(set(wanted)) and time.monotonic() < deadline:
            done.wait(timeout=deadline - time.monotonic())
        for shown, path in zip(paths, wanted):
            state = answers.get(path, "?")
            print("%s\t%s\t%s" % (shown, state or "-", EMBLEMS.get(state, "-")))
        return 0 if len(answers) == len(set(wanted)) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
