#!/usr/bin/env bash
# Points the checkout's own .venv at the development package of a build
# (usage: tools/venv-path.sh BUILD_DIR), so `.venv/bin/python -c "import
# kestrum"` imports what was just built. A path file in the venv's
# site-packages names BUILD_DIR/pkg; a .venv that is a link to another
# checkout's venv is left alone, so one checkout never redirects another's.
set -euo pipefail
pkg="$(readlink -m "$1")/pkg"
cd "$(dirname "$0")/.."
[[ -x .venv/bin/python ]] || exit 0
if [[ -L .venv ]]; then
  echo "venv-path: .venv links to $(readlink -f .venv), another checkout's; left as it is"
  exit 0
fi
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
line="$pkg"
file="$site/kestrum-build.pth"
if [[ ! -f "$file" || "$(cat "$file")" != "$line" ]]; then
  printf '%s\n' "$line" > "$file"
fi
