#!/bin/sh
# `pip install ./python` puts the module vexlink, with the project's version, into a virtual
# environment, where it imports from any folder and sends nothing without a Vextrel. Offline, as CI is:
# the environment sees the system's setuptools and wheel (Debian: python3-setuptools, python3-wheel)
# and pip builds with them instead of downloading its own. Arguments: the python folder, the version,
# the interpreter (Debian's python3).
set -eu
source=$1 version=$2 python=$3
# Without the venv module (Debian: python3-venv) there is nothing to check.
"$python" -c 'import ensurepip, venv' 2>/dev/null || { echo "venv-install-check: no venv module" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy, as pip builds in the folder it is given.
cp -r "$source" "$work/python"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index --no-cache-dir "$work/python"
rm -rf "$work/python"
cd "$work"
XDG_RUNTIME_DIR=$work PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" - "$version" "$work/venv" <<'PY'
import importlib.metadata
import sys

import vexlink

version, venv = sys.argv[1], sys.argv[2]
assert vexlink.__file__.startswith(venv), vexlink.__file__
assert importlib.metadata.version("vexlink") == version, importlib.metadata.version("vexlink")
vexlink.send("no Vextrel listens here")
print("venv-install-check: vexlink", version, "in", vexlink.__file__)
PY
