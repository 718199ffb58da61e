#!/usr/bin/env bash
# The run command: installs what is missing, builds the two programs it runs (skyfold and
# skyfold-cloud; the tests and benchmarks are left to scripts/test.sh), starts the local
# skyfold-cloud with a demo library (first run only: it keeps its data between runs), signs the
# demo user in and runs the client in the foreground. Ctrl-C (or `build/skyfold -stop`) stops
# the client; the local service stops with it.
#
# Settings it honours:
#   SKYFOLD_DEMO_DIR   where the demo service keeps its data (default ~/.local/share/skyfold-demo)
#   SKYFOLD_DEMO_PORT  its loopback port (default 38080)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/build.sh --deps run --target skyfold --target skyfold-cloud

demo_dir=${SKYFOLD_DEMO_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/skyfold-demo}
port=${SKYFOLD_DEMO_PORT:-38080}
base_url="http://127.0.0.1:$port"
user_info=${XDG_CONFIG_HOME:-$HOME/.config}/brivon/user_info
mkdir -p "$demo_dir"
chmod 700 "$demo_dir"

# The demo service's application secret is made once per demo folder and kept beside its data.
if [ ! -s "$demo_dir/app_secret" ]; then
  (umask 077; head -c 14 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$demo_dir/app_secret")
fi
SKYFOLD_APP_SECRET=$(cat "$demo_dir/app_secret")
export SKYFOLD_APP_SECRET

first_run=0
[ -e "$demo_dir/.seeded" ] || first_run=1

# Seed and sign in before the service starts, so it never sees its data change under it.
# Sign the demo user in, unless the settings file belongs to another service.
if [ -s "$user_info" ] && ! grep -q "^base_url=$base_url\$" "$user_info"; then
  echo "Keeping $user_info: it points at another service, not the local demo."
else
  "$root/build/skyfold-cloud" create-user --data "$demo_dir/data" --user-info "$user_info" --base-url "$base_url"
fi

if [ "$first_run" = 1 ]; then
  "$root/build/skyfold-cloud" seed --data "$demo_dir/data" --demo
  touch "$demo_dir/.seeded"
fi

log="$demo_dir/skyfold-cloud.log"
"$root/build/skyfold-cloud" serve --data "$demo_dir/data" --port "$port" >"$log" 2>&1 &
cloud_pid=$!
trap 'kill "$cloud_pid" 2>/dev/null || true; wait "$cloud_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  grep -q "listening on" "$log" 2>/dev/null && break
  kill -0 "$cloud_pid" 2>/dev/null || { cat "$log" >&2; echo "skyfold-cloud did not start" >&2; exit 1; }
  sleep 0.1
done

echo "Local service: $base_url (log: $log). Drive: $HOME/BrivonDrive"
status=0
"$root/build/skyfold" || status=$?
exit "$status"
