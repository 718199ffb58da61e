#!/usr/bin/env bash
# Installs skyfold: the client, its systemd user unit, the XDG autostart entry, the Nautilus
# and Dolphin context-menu entries and the man page (cmake --install of the build tree).
# Writes <prefix>/share/skyfold/install-manifest.txt: every file it installed and every folder
# it had to create, so that scripts/uninstall.sh removes exactly that.
#
# Usage: scripts/install.sh [--prefix DIR] [--build DIR]
#   --prefix  where to install (default ~/.local: a per-user install, no root needed)
#   --build   the build tree (default build/ of this checkout; built first when missing)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
prefix="$HOME/.local"
build="$repo/build"
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix) prefix=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "install.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
    esac
done
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac

if [ ! -x "$build/skyfold" ]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target skyfold
fi

# A per-user install puts the autostart entry where the desktop reads the user's entries.
case "$prefix/" in
    "$HOME"/*) export SKYFOLD_AUTOSTART_DIR="${XDG_CONFIG_HOME:-$HOME/.config}/autostart" ;;
esac

manifest_dir="$prefix/share/skyfold"
manifest="$manifest_dir/install-manifest.txt"

# Which folders the install will create: install into a staging folder first and look at
# every parent folder of what lands there.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
created=()
# A new install over an earlier one keeps the folders that the earlier one created.
if [ -f "$manifest" ]; then
    while IFS=$'\t' read -r kind path; do if [ "$kind" = dir ]; then created+=("$path"); fi; done < "$manifest"
fi
note_missing_parents() {
    local dir=$1
    while [ ! -e "$dir" ] && [ "$dir" != "/" ]; do
        local known=
        for d in "${created[@]+"${created[@]}"}"; do if [ "$d" = "$dir" ]; then known=1; fi; done
        if [ -z "$known" ]; then created+=("$dir"); fi
        dir=$(dirname "$dir")
    done
}
while IFS= read -r -d '' file; do
    note_missing_parents "$(dirname "${file#"$stage"}")"
done < <(find "$stage" \( -type f -o -type l \) -print0)
note_missing_parents "$manifest_dir"

cmake --install "$build" --prefix "$prefix"

mkdir -p "$manifest_dir"
{
    # The manifest's last line has no line end.
    while IFS= read -r file || [ -n "$file" ]; do printf 'file\t%s\n' "$file"; done < "$build/install_manifest.txt"
    # Deepest first, so that each folder is empty when its turn comes.
    for d in "${created[@]+"${created[@]}"}"; do printf 'dir\t%s\n' "$d"; done | awk -F/ '{ print NF "\t" $0 }' |
        sort -rn | cut -f2-
} > "$manifest"

cat <<MSG

Installed into $prefix.
Start the drive at login:   systemctl --user daemon-reload && systemctl --user enable --now skyfold.service
(desktops without systemd use the autostart entry). Help: $prefix/bin/skyfold --help, man skyfold.
Remove again:               $repo/scripts/uninstall.sh --prefix $prefix
MSG
