#!/usr/bin/env bash
# Runs one end-to-end test file against the application: HOME and the XDG folders in a
# temporary folder, a private session bus and a virtual X display.
# Usage: run.sh BIN TEST.py  (VELSOR_E2E_CA names the test certificates' folder)
set -euo pipefail
bin=$(realpath "$1")
test=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
ca=${VELSOR_E2E_CA:-$(dirname "$bin")/ca}
[ -f "$ca/server.pem" ] || { echo "run.sh: no test certificates in $ca (make test-build)" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velsor-e2e.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state
export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset VELSOR_URL DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export VELSOR_E2E_BIN=$bin VELSOR_E2E_CA=$ca VELSOR_E2E_TMP=$tmp
export PYTHONPATH=$here${PYTHONPATH:+:$PYTHONPATH}
export PYTHONDONTWRITEBYTECODE=1
# WebKit's sandbox needs user namespaces, which a root shell in a container may not have.
if [ "$(id -u)" -eq 0 ]; then export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1; fi
# No GPU under Xvfb: software rendering, no accelerated compositing.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
# Debian's python3, which sees python3-xlib, whatever python3 comes first on PATH.
# Not exec: the trap above removes the temporary folder once the run ends.
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" /usr/bin/python3 "$test"
