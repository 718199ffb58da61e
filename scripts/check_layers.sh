#!/usr/bin/env bash
# Checks the include rules of ARCHITECTURE.md ("Layers"): a source includes only its own
# layer and the layers below it, and the include graph between folders has no cycle.
# Tests and benchmarks (<folder>/tests, <folder>/bench, tests/) may use the layers above
# their folder (a real task queue, test support) but never the host, which composes the
# process, unless they are the host's own. skyfold-cloud (emulator/) shares no code with the
# client: it includes nothing but platform/, and nothing of the client includes it.
# Prints every violation; exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

# Bottom-up; filter/ (the cloud-files filter) sits above log/, which it logs through.
layers="platform log filter core cloud shell provider sync host"

edges=$(mktemp)
trap 'rm -f "$edges" "$edges.loop"' EXIT

status=0
grep -rHE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' \
    core log platform filter cloud shell provider sync host emulator tests 2>/dev/null |
  sed -E 's/^([^:]*):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1 \2/' |
  awk -v layers="$layers" -v edges="$edges" '
    function unit(p) {
      if (index(p, "/") == 0) return ""
      return substr(p, 1, index(p, "/") - 1)
    }
    BEGIN { n = split(layers, l, " "); for (i = 1; i <= n; i++) rank[l[i]] = i; bad = 0 }
    {
      file = $1; target = $2
      from = unit(file); to = unit(target)
      if (to == "" || to == from) next
      if (!(to in rank) && to != "tests" && to != "emulator") next   # a system or library header
      isTest = (file ~ /^tests\// || file ~ /\/tests\// || file ~ /\/bench\//)
      if (to == "tests") {
        if (!isTest) { print file ": production code includes test support " target; bad = 1 }
        next
      }
      if (from == "emulator" || to == "emulator") {
        if (from == "emulator" && to == "platform") next
        if (from == "tests") next
        print file ": includes " target " across the client/skyfold-cloud boundary"; bad = 1; next
      }
      if (isTest) {
        if (to == "host" && from != "host" && from != "tests") {
          print file ": a test below the host includes " target; bad = 1
        }
        next
      }
      if (!(from in rank)) { print file ": a source outside the layers includes " target; bad = 1; next }
      if (rank[to] > rank[from]) { print file ": " from "/ includes " target ", a layer above it"; bad = 1 }
      print from, to > edges
    }
    END { exit bad }
  ' || status=1

# A cycle between folders, whatever the ranks say (tsort reports any loop).
if [ -s "$edges" ] && ! sort -u "$edges" | tsort >/dev/null 2>"$edges.loop"; then
  echo "include cycle between folders:"
  head -n 12 "$edges.loop"
  status=1
fi

# The filter's store of items is the filter's own: outside filter/ nothing opens it by path or
# reads its records (everything goes through the Cf... operations and the filter's functions
# for this process's own access, see filter/cloud_files.h). Tests may place or remove the
# store's folder as a whole (filterStoreFolder) to set up a fault, never reach into it.
internal='filter/(cloud_filter|filter_detail|placeholder_state|store_env|disk_item_store|memory_item_store)\.h'
store_use=$({
  grep -rnE --include='*.h' --include='*.cpp' \
    "storePathOf|syncRootStorePath|#[[:space:]]*include[[:space:]]*\"$internal\"|user\.skyfold\.|kStateAttribute|readStateAt|writeStateAt" \
    core log platform cloud shell provider sync host emulator tests 2>/dev/null
  grep -rnE --include='*.h' --include='*.cpp' 'filterStoreFolder' \
    core log platform cloud shell provider sync host emulator 2>/dev/null | grep -vE '^[^:]*(/tests/|/bench/)'
} || true)
if [ -n "$store_use" ]; then
  echo "the filter's store used outside filter/:"
  echo "$store_use"
  status=1
fi

if [ "$status" != 0 ]; then
  echo "layer check failed (order, bottom-up: $layers)" >&2
  exit 1
fi
echo "layer check passed (order, bottom-up: $layers)"
