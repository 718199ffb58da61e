"""Drives the emblem extension's info provider as Nautilus does, under the real Nautilus
bindings (gi.repository.Nautilus from python3-nautilus): the provider is the extension's own
GObject class implementing the real Nautilus.InfoProvider interface, each item is a GObject
implementing the real Nautilus.FileInfo interface (its location and emblems are reached
through the interface, as the extension reaches Nautilus's own), and the later completions
come through GLib's main loop. Only what a running Nautilus makes cannot be made here: the
operation handle and the completion closure, so info_provider_update_complete_invoke is
recorded instead of called.

Each path is asked about twice: first as a folder view asks for a new item (answered at once
or completed later), then again (answered at once from what the first request read).

Usage: python3 nautilus_driver.py PATH/TO/skyfold_emblems.py PATH...
Prints "path<TAB>emblems<TAB>first answer<TAB>second answer" per path, emblems joined by ","
("-" for none), answers "complete" or "later". Exit 0: every request was answered within 10 s;
1: some were not; 77: the Nautilus bindings cannot be loaded here (the reason is printed).
"""

import importlib.util
import sys
import time


def load_nautilus():
    try:
        import gi
    except ImportError as e:
        return None, "python3 has no gi (python3-gi): %s" % e
    for version in ("4.0", "3.0"):
        try:
            gi.require_version("Nautilus", version)
            from gi.repository import Nautilus
            return Nautilus, None
        except (ImportError, ValueError):
            continue
    return None, "no Nautilus typelib (python3-nautilus, gir1.2-nautilus-4.0)"


def main(script, paths):
    nautilus, why = load_nautilus()
    if nautilus is None:
        print("skipped: " + why)
        return 77
    from gi.repository import Gio, GLib, GObject

    spec = importlib.util.spec_from_file_location("skyfold_emblems", script)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if module.FM is not nautilus:
        print("the extension did not take the Nautilus module: %r" % (module.FM,))
        return 1

    completed = {}  # handle -> result

    def update_complete_invoke(closure, provider, handle, result):
        assert closure == ("closure", handle), (closure, handle)
        assert isinstance(provider, nautilus.InfoProvider)
        completed[handle] = result

    nautilus.info_provider_update_complete_invoke = update_complete_invoke

    class ShownFile(GObject.GObject, nautilus.FileInfo):
        def __init__(self, path):
            super().__init__()
            self.path, self.emblems = path, []

        def do_get_location(self):
            return Gio.File.new_for_path(self.path)

        def do_add_emblem(self, emblem):
            self.emblems.append(emblem)

        def do_invalidate_extension_info(self):
            pass

    provider = module.SkyfoldEmblems()
    if not isinstance(provider, nautilus.InfoProvider):
        print("the extension's provider is not a Nautilus.InfoProvider")
        return 1
    complete = nautilus.OperationResult.COMPLETE
    context = GLib.MainContext.default()

    def ask(round_name):
        files, answers = {}, {}
        for i, path in enumerate(paths):
            handle = "%s-%d" % (round_name, i)
            files[path] = ShownFile(path)
            result = provider.update_file_info_full(provider, handle, ("closure", handle), files[path])
            answers[path] = "complete" if result == complete else "later"
            if result not in (complete, nautilus.OperationResult.IN_PROGRESS):
                answers[path] = "failed"
        waiting = ["%s-%d" % (round_name, i) for i, p in enumerate(paths) if answers[p] == "later"]
        deadline = time.monotonic() + 10
        while any(h not in completed for h in waiting) and time.monotonic() < deadline:
            if not context.iteration(False):
                time.sleep(0.01)
        answered = all(completed.get(h) == complete for h in waiting)
        return files, answers, answered

    first_files, first, first_answered = ask("first")
    second_files, second, second_answered = ask("second")
    for path in paths:
        emblems = ",".join(first_files[path].emblems) or "-"
        again = ",".join(second_files[path].emblems) or "-"
        if again != emblems:
            emblems += "|" + again  # the two answers differ: shown, so the caller sees it
        print("%s\t%s\t%s\t%s" % (path, emblems, first[path], second[path]))
    return 0 if first_answered and second_answered else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
