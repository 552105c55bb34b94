#!/usr/bin/env bash
# Builds the daemon and the tools (no tests, benchmarks or fuzz targets) and
# starts the daemon in the foreground (--debug unless other flags are given).
# As root it builds, then explains how to start the daemon as a normal user:
# divavo refuses to run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh run
# The tests are switched off here and on again by scripts/test.sh, which
# shares this build folder.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIVAVO_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target divavo divavo-client divavo-usage divavo-bridge

if [ "$(id -u)" -eq 0 ]; then
  user=${SUDO_USER:-}
  [ "$user" = root ] && user=
  here=$(pwd)
  cat >&2 <<MSG
divavo is built, but it runs as a normal user, never as root: each user has
their own daemon, socket (\$HOME/.vaska.sock) and usage ledger. Either

  - start this build as that user (who must be able to read $here);
    runuser (util-linux, on every Debian) sets HOME to the user's:
        runuser -u ${user:-USER} -- $here/build/divavo --debug

  - or install the Debian package (cpack needs dpkg-dev and file), then let
    the user's systemd start it:
        (cd build && cpack -G DEB) && apt-get install ./build/divavo_*.deb
        systemctl --user enable --now divavo        # as ${user:-USER}, not root
MSG
  exit 1
fi

[ $# -eq 0 ] && set -- --debug
exec ./build/divavo "$@"
