#!/usr/bin/env bash
# Removes what scripts/install.sh installed, as listed in its manifest
# (<prefix>/share/skyfold/install-manifest.txt): the files it installed, then the folders it
# created when they are empty. Nothing else is touched. Stops and disables the systemd user
# unit first when a user manager runs it.
#
# Usage: scripts/uninstall.sh [--prefix DIR]   (default ~/.local)
set -euo pipefail

prefix="$HOME/.local"
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix) prefix=$2; shift 2 ;;
        -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "uninstall.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac
manifest="$prefix/share/skyfold/install-manifest.txt"
if [ ! -f "$manifest" ]; then
    echo "uninstall.sh: nothing installed by scripts/install.sh in $prefix (no $manifest)" >&2
    exit 1
fi

if command -v systemctl >/dev/null 2>&1 && systemctl --user is-enabled skyfold.service >/dev/null 2>&1; then
    systemctl --user disable --now skyfold.service || true
fi

dirs=()
while IFS=$'\t' read -r kind path; do
    case "$kind" in
        file) rm -f -- "$path" ;;
        dir) dirs+=("$path") ;;
    esac
done < "$manifest"
rm -f -- "$manifest"
for d in "${dirs[@]+"${dirs[@]}"}"; do
    rmdir -- "$d" 2>/dev/null || true
done
echo "Removed skyfold from $prefix."
