#!/usr/bin/env bash
# The Debian package, built with cpack from the build folder: it holds the
# programs, man pages and user units; its dependencies were read from the
# programs' libraries; and its programs run from an unpacked copy.
#
#   deb_package_test.sh BUILD_DIR [CPACK]
set -euo pipefail

build=${1:?usage: deb_package_test.sh BUILD_DIR [CPACK]}
cpack=${2:-cpack}
work=$(mktemp -d /tmp/divavo-deb-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
debs=("$work"/out/divavo_*.deb)
[ -f "${debs[0]}" ] || { ls -la "$work/out" >&2; echo "FAIL: no .deb made" >&2; exit 1; }
deb=${debs[0]}

dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
for f in ./usr/bin/divavo ./usr/bin/divavo-client ./usr/bin/divavo-usage ./usr/bin/divavo-bridge \
         ./usr/share/man/man1/divavo.1 ./usr/share/man/man1/divavo-client.1 \
         ./usr/share/man/man1/divavo-usage.1 ./usr/share/man/man1/divavo-bridge.1 \
         ./usr/share/systemd/user/divavo.service ./usr/share/systemd/user/divavo-bridge.service; do
  grep -qx -- "$f" "$work/contents" || fail "$f is not in the package"
done
# Nothing of the tests or the build leaks in.
if grep -v -e '/$' -e '^./usr/bin/divavo' -e '^./usr/share/man/man1/divavo' \
        -e '^./usr/share/systemd/user/divavo' "$work/contents" | grep -q .; then
  fail "unexpected files: $(grep -v -e '/$' -e '^./usr/bin/divavo' -e '^./usr/share/man/man1/divavo' \
        -e '^./usr/share/systemd/user/divavo' "$work/contents" | tr '\n' ' ')"
fi

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libjson-c5 libmicrohttpd12 libssl3 libc6 libstdc++6; do
  grep -q "\\b$lib\\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

dpkg -x "$deb" "$work/root"
for tool in divavo-client divavo-usage divavo-bridge; do
  out=$(env -i PATH=/usr/bin:/bin "$work/root/usr/bin/$tool" --help 2>&1) || fail "$tool --help failed: $out"
  grep -q "^Usage: $tool" <<<"$out" || fail "$tool --help printed: $out"
done
# The daemon has no --help (it ignores unknown options and would start), so
# run it where it must refuse at once: as root it says so, elsewhere without HOME.
if [ "$(id -u)" -eq 0 ]; then
  if out=$("$work/root/usr/bin/divavo" --help 2>&1); then fail "the daemon ran as root"; fi
  grep -q "should not be run as root" <<<"$out" || fail "the daemon as root printed: $out"
else
  if out=$(env -i "$work/root/usr/bin/divavo" --help 2>&1); then fail "the daemon ran without HOME"; fi
  grep -qi "HOME" <<<"$out" || fail "the daemon without HOME printed: $out"
fi

for unit in divavo divavo-bridge; do
  grep -q "^ExecStart=/usr/bin/$unit\\b" "$work/root/usr/share/systemd/user/$unit.service" ||
    fail "$unit.service does not start /usr/bin/$unit: $(grep ExecStart "$work/root/usr/share/systemd/user/$unit.service")"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s); package contents:" >&2
  cat "$work/contents" >&2
  exit 1
fi
echo "package $(basename "$deb") ok"
