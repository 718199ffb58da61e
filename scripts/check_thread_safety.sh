#!/usr/bin/env bash
# Checks the lock annotations (platform/thread_annotations.h) with clang's thread-safety
# analysis: a syntax-only pass over the client's sources with the flags of the build's
# compile_commands.json (gcc stays the compiler of the build). Fails on any finding.
#
#   scripts/check_thread_safety.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
clang=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$clang" ]; then
  echo "check_thread_safety: clang++ is not installed" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check_thread_safety: $build/compile_commands.json is missing (configure the build first)" >&2
  exit 1
fi

# One line per production source of the client: "<directory>\t<command>".
pch_dir=$(cd "$build" && pwd)/thread_safety_pch
mkdir -p "$pch_dir"
python3 - "$build/compile_commands.json" "$clang" "$pch_dir" >"$build/thread_safety_commands.txt" <<'PY'
import hashlib, json, os, re, shlex, sys
entries = json.load(open(sys.argv[1]))
clang = sys.argv[2]
pch_dir = sys.argv[3]
pchs = {}
src = os.getcwd() + "/"
only = os.environ.get("SKYFOLD_TSA_ONLY", "")

# The sources that can meet an annotation: those including, directly or through project
# headers, platform/thread_annotations.h. Others have nothing to check and are skipped.
inc = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
def includes(path):
    try:
        return inc.findall(open(path, encoding="utf-8", errors="replace").read())
    except OSError:
        return []
marked = {"platform/thread_annotations.h"}
headers = [os.path.join(d, f)[len(src):] for d, _, fs in os.walk(src) for f in fs
           if f.endswith(".h") and not os.path.join(d, f)[len(src):].startswith("build")]
changed = True
while changed:
    changed = False
    for h in headers:
        if h not in marked and any(i in marked for i in includes(src + h)):
            marked.add(h)
            changed = True
annotated = set()
for e in entries:
    f = e["file"]
    if f.startswith(src) and any(i in marked for i in includes(f)):
        rel = f[len(src):]
        if not only or re.search(only, rel):
            annotated.add(rel)
for e in entries:
    f = e["file"]
    rel = f[len(src):] if f.startswith(src) else None
    if rel is None or not rel.endswith(".cpp"):
        continue
    if not re.match(r"(core|log|platform|filter|cloud|shell|provider|sync|host)/", rel):
        continue
    if "/tests/" in rel or "/bench/" in rel:
        continue
    if rel not in annotated:
        continue
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c"):
            skip = a == "-o"
            continue
        if a == f or a.startswith("-fsanitize") or a.endswith("ccache"):
            continue
        out.append(a)
    # One precompiled header per set of options that change what a header means (macros,
    # language and optimisation options); include paths do not matter to it.
    key, rest = [], iter(out[1:])
    for a in rest:
        if a in ("-I", "-isystem"):
            next(rest, None)
        elif not a.startswith(("-I", "-isystem")):
            key.append(a)
    name = hashlib.sha1(" ".join(key).encode()).hexdigest()[:12]
    pch = os.path.join(pch_dir, name + ".pch")
    if name not in pchs:
        pchs[name] = [clang] + key + ["-Wno-pragma-once-outside-header", "-x", "c++-header", src + "scripts/thread_safety_pch.h", "-o", pch]
    out += ["-include-pch", pch]
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", "-Wno-unknown-warning-option", f]
    print(e["directory"] + "\t" + " ".join(shlex.quote(a) for a in out))
with open(os.path.join(pch_dir, "build.txt"), "w") as b:
    for command in pchs.values():
        b.write(" ".join(shlex.quote(a) for a in command) + "\n")
PY

status=0
# The precompiled headers first (one or two), then the sources.
while IFS= read -r command; do
  eval "$command" || { echo "check_thread_safety: cannot build a precompiled header" >&2; exit 1; }
done <"$pch_dir/build.txt"
# Two at a time: the machine's cores are shared.
xargs -P 2 -d '\n' -I{} bash -c 'dir=${1%%$'"'"'\t'"'"'*}; cmd=${1#*$'"'"'\t'"'"'}; cd "$dir" && eval "$cmd"' _ {} \
  <"$build/thread_safety_commands.txt" || status=1
rm -f "$build/thread_safety_commands.txt"
rm -rf "$pch_dir"
if [ "$status" != 0 ]; then
  echo "thread-safety check failed" >&2
  exit 1
fi
echo "thread-safety check passed"
