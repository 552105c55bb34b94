#!/usr/bin/env bash
# scripts/backports-source.sh against apt configurations made here (through
# APT_CONFIG): the entry it derives has the main suite's URIs, components and
# keyring, and apt itself then reads a CODENAME-backports source from it; an
# enabled backports entry in any file means nothing is added; a disabled one
# does not count.
#   backports_source_test.sh SOURCE_DIR
set -euo pipefail

script=${1:?usage: backports_source_test.sh SOURCE_DIR}/scripts/backports-source.sh
work=$(mktemp -d /tmp/divavo-backports-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A configuration of its own: sources.list and sources.list.d under $etc.
fresh() {
  etc=$work/$1/etc/apt
  mkdir -p "$etc/sources.list.d" "$etc/apt.conf.d" "$work/$1/lists"
  printf 'Dir::Etc "%s";\nDir::State::Lists "%s";\n' "$etc" "$work/$1/lists" >"$work/$1/apt.conf"
  export APT_CONFIG=$work/$1/apt.conf
}
# The suites and sites apt reads from the configuration.
apt_reads() {
  apt-get indextargets --no-release-info --format '$(IDENTIFIER) $(RELEASE) $(SITE)' 2>/dev/null |
    awk '$1 == "Packages" { print $2, $3 }' | sort -u
}
# Derives the entry, writes it beside the others and checks what apt makes of it.
expect_derived() {
  local case=$1 site=$2 keyring=$3 out
  if ! out=$(bash "$script" bookworm 2>&1); then fail "$case: $out"; return; fi
  printf '%s\n' "$out" >"$etc/sources.list.d/bookworm-backports.sources"
  grep -qx "bookworm-backports $site" <(apt_reads) || fail "$case: apt reads $(apt_reads | tr '\n' ';') from: $out"
  if [ -n "$keyring" ]; then
    grep -qxF "Signed-By: $keyring" <<<"$out" || fail "$case: not signed by $keyring: $out"
  fi
  [ -z "$(bash "$script" bookworm)" ] || fail "$case: a second run adds another entry"
}

fresh deb822
cat >"$etc/sources.list.d/debian.sources" <<'EOF'
Types: deb
# a comment inside the stanza
URIs: http://archive.example.invalid/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://security.example.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/other.gpg
EOF
expect_derived "deb822" http://archive.example.invalid/debian /usr/share/keyrings/debian-archive-keyring.gpg
grep -qx 'Components: main contrib' "$etc/sources.list.d/bookworm-backports.sources" ||
  fail "deb822: components not kept: $(cat "$etc/sources.list.d/bookworm-backports.sources")"

# The main suite in a stanza after another, with its key inline.
fresh inline-key
cat >"$etc/sources.list.d/mirror.sources" <<'EOF'
Types: deb
URIs: http://other.example.invalid/x
Suites: stable-x
Components: main

Types: deb deb-src
URIs: http://archive.example.invalid/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 bm90IGEga2V5
 -----END PGP PUBLIC KEY BLOCK-----
EOF
expect_derived "inline key" http://archive.example.invalid/debian ""
grep -qx ' bm90IGEga2V5' "$etc/sources.list.d/bookworm-backports.sources" ||
  fail "inline key: the key is not copied: $(cat "$etc/sources.list.d/bookworm-backports.sources")"

# One-line form with options, and a commented-out backports line that does not count.
fresh one-line
cat >"$etc/sources.list" <<'EOF'
# deb http://archive.example.invalid/debian bookworm-backports main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://archive.example.invalid/debian bookworm main non-free-firmware
deb http://security.example.invalid/debian-security bookworm-security main
EOF
expect_derived "one-line" http://archive.example.invalid/debian /usr/share/keyrings/debian-archive-keyring.gpg

# The main suite written as oldstable: known as bookworm by the Release file
# that apt-get update fetched.
fresh by-name
printf 'Types: deb\nURIs: http://archive.example.invalid/debian\nSuites: oldstable\nComponents: main\n' \
  >"$etc/sources.list.d/debian.sources"
printf 'Origin: Debian\nSuite: oldstable\nCodename: bookworm\nComponents: main\nArchitectures: amd64\n' \
  >"$work/by-name/lists/archive.example.invalid_debian_dists_oldstable_Release"
: >"$work/by-name/lists/archive.example.invalid_debian_dists_oldstable_main_binary-amd64_Packages"
expect_derived "suite by name" http://archive.example.invalid/debian ""

# A backports entry already there, in any file and either form: nothing added.
for form in deb822 one-line disabled; do
  fresh "present-$form"
  printf 'deb http://archive.example.invalid/debian bookworm main\n' >"$etc/sources.list"
  case $form in
    deb822) printf 'Types: deb\nURIs: http://archive.example.invalid/debian\nSuites: bookworm-backports\nComponents: main\n' \
              >"$etc/sources.list.d/by-hand.sources" ;;
    one-line) printf 'deb http://archive.example.invalid/debian bookworm-backports main\n' >"$etc/sources.list.d/by-hand.list" ;;
    disabled) printf 'Enabled: no\nTypes: deb\nURIs: http://archive.example.invalid/debian\nSuites: bookworm-backports\nComponents: main\n' \
              >"$etc/sources.list.d/by-hand.sources" ;;
  esac
  out=$(bash "$script" bookworm)
  if [ "$form" = disabled ]; then
    grep -qx 'Suites: bookworm-backports' <<<"$out" || fail "a disabled backports entry was taken as enabled: '$out'"
  else
    [ -z "$out" ] || fail "backports present ($form), yet it printed: $out"
  fi
done

# No entry for the codename: refused, nothing printed.
fresh none
printf 'deb http://archive.example.invalid/debian trixie main\n' >"$etc/sources.list"
if out=$(bash "$script" bookworm 2>/dev/null) || [ -n "$out" ]; then fail "no bookworm entry, yet: rc 0 or '$out'"; fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "backports source derivation ok"
