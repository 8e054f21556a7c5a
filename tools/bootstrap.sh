#!/usr/bin/env bash
# Idempotent set-up of a development or CI machine: Debian packages when
# missing, the project's virtual environment, and the pinned Python packages.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done < tools/apt-packages.txt
if ((${#need[@]})); then
  echo "bootstrap: installing ${need[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [[ ! -x .venv/bin/python ]]; then
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  py=$(ls -d "$root"/versions/3.12.*/bin/python3 2>/dev/null | sort -V | tail -1)
  [[ -n "$py" ]] || py=$(command -v python3.12)
  echo "bootstrap: creating .venv with $py"
  "$py" -m venv .venv
fi

stamp=.venv/.requirements.sha
sum=$(sha256sum requirements.txt | cut -d' ' -f1)
if [[ ! -f $stamp || $(cat $stamp) != "$sum" ]]; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements.txt
  echo "$sum" > $stamp
fi

# Azurite, the Azure Blob Storage emulator the object-store tests start,
# installed into a project-local folder.
azurite_version=3.37.0
if command -v npm >/dev/null && [[ ! -x tools/node/node_modules/.bin/azurite-blob ||
      $(cat tools/node/.azurite-version 2>/dev/null) != "$azurite_version" ]]; then
  echo "bootstrap: installing azurite $azurite_version into tools/node"
  if npm install --silent --no-audit --no-fund --prefix tools/node "azurite@$azurite_version" >/dev/null; then
    echo "$azurite_version" > tools/node/.azurite-version
  else
    echo "bootstrap: azurite could not be installed; the Azure emulator tests will be skipped"
  fi
fi
