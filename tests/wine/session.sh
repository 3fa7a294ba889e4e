#!/bin/sh
# The one Wine server of a test run of the Windows tree.
#   session.sh start PREFIX  - makes the prefix when it is missing and starts the server,
#                              which stays up between the test programs;
#   session.sh end PREFIX    - ends the server and every Wine process of the prefix.
# The server also ends by itself after two idle minutes, so an interrupted run leaves nothing.
set -eu
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
# No installer dialogs for the .NET and HTML engines, which the tests never use.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=${QUENSTRAL_WINE64:-/usr/lib/wine/wine64}
wineserver=${QUENSTRAL_WINESERVER:-/usr/lib/wine/wineserver}

case $action in
start)
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p120
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$wine" wineboot --init
  fi
  # Waits until the start-up programs of the prefix have settled.
  "$wine" cmd /c exit 0
  ;;
end)
  "$wineserver" -k || true
  ;;
*)
  echo "usage: $0 start|end PREFIX" >&2
  exit 2
  ;;
esac
