#!/usr/bin/env bash
# The Debian package, built with cpack from the build folder: it holds the
# programs, compressed man pages, the hardened user units, divavo-client's
# bash completion, the copyright file and the changelog; its dependencies were
# read from the programs' libraries; its programs run from an unpacked copy;
# lintian finds no error in it and no warning but the allowed ones.
#
# A hardened build (the default for optimised builds) must also give lintian
# no hardening tag at all, informational ones included.
#
#   deb_package_test.sh BUILD_DIR [CPACK [hardened|unhardened]]
set -euo pipefail

build=${1:?usage: deb_package_test.sh BUILD_DIR [CPACK [hardened|unhardened]]}
cpack=${2:-cpack}
hardening=${3:-hardened}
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
expected=(./usr/bin/divavo ./usr/bin/divavo-client ./usr/bin/divavo-usage ./usr/bin/divavo-bridge
          ./usr/share/man/man1/divavo.1.gz ./usr/share/man/man1/divavo-client.1.gz
          ./usr/share/man/man1/divavo-usage.1.gz ./usr/share/man/man1/divavo-bridge.1.gz
          ./usr/share/systemd/user/divavo.service ./usr/share/systemd/user/divavo-bridge.service
          ./usr/share/bash-completion/completions/divavo-client
          ./usr/share/divavo/prices.json
          ./usr/share/doc/divavo/copyright ./usr/share/doc/divavo/changelog.gz)
for f in "${expected[@]}"; do
  grep -qx -- "$f" "$work/contents" || fail "$f is not in the package"
done
# Nothing of the tests or the build leaks in.
unexpected=$(grep -v -e '/$' "$work/contents" | grep -vxF -f <(printf '%s\n' "${expected[@]}") | tr '\n' ' ' || true)
[ -z "$unexpected" ] || fail "unexpected files: $unexpected"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './prerm' || fail "no prerm to stop the user services on removal"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libjson-c5 libmicrohttpd12 libssl3 libc6 libstdc++6; do
  grep -q "\\b$lib\\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
# The daemon is built and tested against libcurl 8.14 on; the symbols it uses
# would let 7.x in.
grep -qF 'libcurl4 (>= 8.14)' <<<"$depends" || fail "Depends does not ask for libcurl4 (>= 8.14): $depends"

dpkg -x "$deb" "$work/root"
for tool in divavo divavo-client divavo-usage divavo-bridge; do
  out=$(env -i PATH=/usr/bin:/bin "$work/root/usr/bin/$tool" --help 2>&1) || fail "$tool --help failed: $out"
  grep -q "^Usage: $tool" <<<"$out" || fail "$tool --help printed: $out"
done
out=$(env -i "$work/root/usr/bin/divavo" --version 2>&1) || fail "divavo --version failed: $out"
[ "$out" = "divavo $(dpkg-deb -f "$deb" Version | sed 's/-.*//')" ] || fail "divavo --version printed: $out"
# Without options the daemon would start, so run it where it must refuse at
# once: as root it says so, elsewhere without HOME.
if [ "$(id -u)" -eq 0 ]; then
  if out=$("$work/root/usr/bin/divavo" 2>&1); then fail "the daemon ran as root"; fi
  grep -q "should not be run as root" <<<"$out" || fail "the daemon as root printed: $out"
else
  if out=$(env -i "$work/root/usr/bin/divavo" 2>&1); then fail "the daemon ran without HOME"; fi
  grep -qi "HOME" <<<"$out" || fail "the daemon without HOME printed: $out"
fi

for unit in divavo divavo-bridge; do
  file=$work/root/usr/share/systemd/user/$unit.service
  grep -q "^ExecStart=/usr/bin/$unit\\b" "$file" ||
    fail "$unit.service does not start /usr/bin/$unit: $(grep ExecStart "$file")"
  # Nothing of the build (cmake, @VARIABLES@) reaches the installed unit.
  ! grep -n -i -E -e cmake -e '@[A-Z_]+@' "$file" || fail "$unit.service carries build-time text"
  for option in ProtectSystem=strict ReadWritePaths=%h PrivateTmp=yes NoNewPrivileges=yes LockPersonality=yes \
                MemoryDenyWriteExecute=yes RestrictRealtime=yes SystemCallArchitectures=native \
                SystemCallFilter=@system-service 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6'; do
    grep -qx -- "$option" "$file" || fail "$unit.service lacks $option"
  done
  # systemd rates the sandbox from the file alone (as a system unit, so the
  # capabilities a user service never has still count); 9.4 before hardening.
  if out=$(cd "$(dirname "$file")" && systemd-analyze security --offline=true "./$unit.service" 2>/dev/null); then
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
    echo "$unit.service: exposure $score"
    awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 5.0) }' || fail "$unit.service is rated $score (want at most 5.0)"
  fi
done
grep -q '^#Environment=OLLAMA_HOST=' "$work/root/usr/share/systemd/user/divavo.service" ||
  fail "divavo.service does not show the local servers' address variables"

# Man pages: gzip -9n, and divavo(1) names the tools.
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  gzip -t "$page" || fail "$(basename "$page") is not a whole gzip file"
done
see_also=$(zcat "$work/root/usr/share/man/man1/divavo.1.gz" | sed -n '/^\.SH SEE ALSO/,$p')
for tool in 'divavo\-client' 'divavo\-usage' 'divavo\-bridge'; do
  grep -qxF ".BR $tool (1)," <<<"$see_also" || fail "divavo(1) SEE ALSO lacks $tool: $see_also"
done
head -n1 "$work/root/usr/share/doc/divavo/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
version=$(dpkg-deb -f "$deb" Version)
zcat "$work/root/usr/share/doc/divavo/changelog.gz" | head -n1 | grep -q "^divavo ($version) " ||
  fail "the changelog does not start with version $version"

# The completion offers exactly the providers the client knows (its refusal
# of an unknown one lists them).
known=$(env -i PATH=/usr/bin:/bin HOME="$work" "$work/root/usr/bin/divavo-client" -p nosuch q 2>&1 |
        sed -n "s/^divavo-client: unknown provider 'nosuch'; known: //p" | tr -d ',' || true)
offered=$(bash -c 'source "$1"; COMP_WORDS=(divavo-client -p ""); COMP_CWORD=2; _divavo_client; echo "${COMPREPLY[*]}"' \
          _ "$work/root/usr/share/bash-completion/completions/divavo-client")
[ -n "$known" ] && [ "$offered" = "$known" ] || fail "completion offers '$offered', the client knows '$known'"
options=$(bash -c 'source "$1"; COMP_WORDS=(divavo-client --l); COMP_CWORD=1; _divavo_client; echo "${COMPREPLY[*]}"' \
          _ "$work/root/usr/share/bash-completion/completions/divavo-client")
[ "$options" = "--list-models --list-keys" ] || fail "completion of --l offers '$options'"

# lintian: no error, and a warning only where it is allowed, each with its reason.
allowed_warnings=(
  # none at present; add "tag-name" lines here, each after a comment saying why
)
if ! command -v lintian >/dev/null 2>&1; then
  fail "lintian is not installed (scripts/install-deps.sh test installs it)"
else
  lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  sed -n '/^[EW]: /p' "$work/lintian.txt" | while read -r level _ tag _; do
    if [ "$level" = E: ] || ! printf '%s\n' "${allowed_warnings[@]}" | grep -qx -- "$tag"; then echo "$level $tag"; fi
  done >"$work/lintian-refused.txt"
  if [ "$hardening" = hardened ]; then
    sed -n 's/^[EWI]: [^ ]* \(hardening-[^ ]*\).*/\1/p' "$work/lintian.txt" | sort -u >>"$work/lintian-refused.txt"
  fi
  if [ -s "$work/lintian-refused.txt" ]; then
    cat "$work/lintian.txt" >&2
    fail "lintian: $(tr '\n' ' ' <"$work/lintian-refused.txt")"
  fi
  echo "lintian: $(grep -c '^[EWI]: ' "$work/lintian.txt" || true) tags, none refused"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s); package contents:" >&2
  cat "$work/contents" >&2
  exit 1
fi
echo "package $(basename "$deb") ok"
