"""The extension's provider class as a file manager drives it, with a stand-in for the file
manager's module (Nautilus itself cannot run here): the first request for an item completes
later from the reader's thread, later ones at once from the cache, and a passing state that
changes makes the file manager ask again. The states come from real extended attributes of
files in a temporary folder standing in for the drive.

Usage: python3 emblem_provider_test.py PATH/TO/skyfold_emblems.py   (exit 0: passed; 77: skipped)
"""

import enum
import importlib.util
import os
import sys
import tempfile
import threading
import time
import types


def fake_file_manager():
    calls = {"completed": []}

    class OperationResult(enum.Enum):
        COMPLETE = 0
        FAILED = 1
        IN_PROGRESS = 2

    manager = types.ModuleType("gi.repository.Nautilus")
    manager.InfoProvider = type("InfoProvider", (), {})
    manager.OperationResult = OperationResult
    manager.info_provider_update_complete_invoke = lambda closure, provider, handle, result: calls["completed"].append(
        (handle, result))
    glib = types.ModuleType("gi.repository.GLib")
    glib.idle_add = lambda fn, *args: fn(*args)  # the main loop, run at once on the caller's thread
    gobject = types.ModuleType("gi.repository.GObject")
    gobject.GObject = type("GObject", (), {"__init__": lambda self: None})
    repository = types.ModuleType("gi.repository")
    repository.Nautilus, repository.GLib, repository.GObject = manager, glib, gobject
    gi = types.ModuleType("gi")
    gi.require_version = lambda name, version: None
    gi.repository = repository
    sys.modules.update({"gi": gi, "gi.repository": repository, "gi.repository.Nautilus": manager,
                        "gi.repository.GLib": glib, "gi.repository.GObject": gobject})
    return calls


class FakeFile:
    def __init__(self, path):
        self.path, self.emblems, self.invalidated = path, [], 0

    def get_location(self):
        return types.SimpleNamespace(get_path=lambda: self.path)

    def add_emblem(self, name):
        self.emblems.append(name)

    def invalidate_extension_info(self):
        self.invalidated += 1


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def main(script):
    with tempfile.TemporaryDirectory() as drive:
        probe = os.path.join(drive, "probe")
        open(probe, "w").close()
        try:
            os.setxattr(probe, "user.cloud.state", b"x")
        except OSError:
            print("skipped: the temporary folder takes no user extended attributes")
            return 77
        calls = fake_file_manager()
        os.environ["SKYFOLD_DRIVE"] = drive
        spec = importlib.util.spec_from_file_location("skyfold_emblems", script)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.RECHECK_PASSING = 0.2
        provider = module.SkyfoldEmblems()
        result = module.FM.OperationResult

        cloud = os.path.join(drive, "cloud.pdf")
        open(cloud, "w").close()
        os.setxattr(cloud, "user.cloud.state", b"placeholder in-sync dehydrated")
        file = FakeFile(cloud)
        assert provider.update_file_info_full(None, "h1", None, file) == result.IN_PROGRESS
        assert wait_for(lambda: calls["completed"] == [("h1", result.COMPLETE)], 5), calls
        assert file.emblems == ["emblem-web"], file.emblems
        again = FakeFile(cloud)
        assert provider.update_file_info_full(None, "h2", None, again) == result.COMPLETE
        assert again.emblems == ["emblem-web"], again.emblems

        # A file on its way up is read again soon; once in sync, the file manager asks again.
        busy = os.path.join(drive, "busy.pdf")
        open(busy, "w").close()
        os.setxattr(busy, "user.cloud.state", b"placeholder not-in-sync pending hydrated")
        shown = FakeFile(busy)
        provider.update_file_info_full(None, "h3", None, shown)
        assert wait_for(lambda: shown.emblems == ["emblem-synchronizing"], 5), shown.emblems
        os.setxattr(busy, "user.cloud.state", b"placeholder in-sync hydrated")
        assert wait_for(lambda: shown.invalidated == 1, 5), "no new request after the state changed"
        fresh = FakeFile(busy)
        assert provider.update_file_info_full(None, "h4", None, fresh) == result.COMPLETE
        assert fresh.emblems == ["emblem-default"], fresh.emblems

        # Outside the drive nothing is read or shown; a cancelled request is never completed.
        outside = FakeFile("/etc/hostname")
        assert provider.update_file_info_full(None, "h5", None, outside) == result.COMPLETE
        assert outside.emblems == []
        late = os.path.join(drive, "late.pdf")
        open(late, "w").close()
        hold = threading.Event()
        reader_read = module.read_state
        provider._reader._read = lambda path: (hold.wait(5), reader_read(path))[1]
        assert provider.update_file_info_full(None, "h6", None, FakeFile(late)) == result.IN_PROGRESS
        provider.cancel_update(None, "h6")
        hold.set()
        time.sleep(0.3)
        assert all(handle != "h6" for handle, _ in calls["completed"]), calls
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
