#!/usr/bin/env bash
# Installs what divavo needs, when it is missing.
#   bash scripts/install-deps.sh run    building and running the daemon and the tools
#   bash scripts/install-deps.sh [test] that, and everything the tests, the
#                                       benchmark, the fuzz targets and the
#                                       package check use
# As root it uses apt-get; otherwise it names the commands to run as root.
#
# divavo needs libcurl 8.14 or newer: Debian 13 has it, Debian 12 in its
# backports suite. On Debian 12 the script enables that suite when apt has no
# entry for it (one derived from the machine's own entry for the main suite,
# see scripts/backports-source.sh) and takes libcurl4-openssl-dev, with the
# libcurl4 it brings, from there; an older libcurl development package is
# upgraded.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

purpose=${1:-test}
case $purpose in
  run|test) ;;
  *) echo "usage: install-deps.sh [run|test]" >&2; exit 2 ;;
esac

# The daemon needs libcurl and json-c; divavo-bridge libmicrohttpd and OpenSSL's
# libcrypto; the HTTPS providers' certificates come from ca-certificates.
packages=(g++ cmake make pkg-config libjson-c-dev libmicrohttpd-dev libssl-dev ca-certificates)
if [ "$purpose" = test ]; then
  # GoogleTest and Node.js (the fake providers, the bridge's OpenAI client)
  # run the suite; openssl makes its throw-away CA; zstd, iproute2 and
  # util-linux serve single tests. linux-perf and strace: the benchmark
  # counts the daemon's system calls with them. clang and libclang-rt-dev
  # (libFuzzer's runtime and the sanitizers' for the default clang) build the fuzz
  # targets. dpkg-dev, file and lintian make and check the Debian package.
  packages+=(libgtest-dev nodejs openssl zstd iproute2 util-linux linux-perf strace
             dpkg-dev file lintian clang libclang-rt-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some Node.js builds bring npm along; Debian's nodejs does not.
if [ "$purpose" = test ]; then
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

# libcurl: installed at 8.14 or newer, else from where this release has it.
curl_floor=8.14
curl_dev=libcurl4-openssl-dev
curl_version=$(dpkg-query -W -f='${Status} ${Version}' "$curl_dev" 2>/dev/null |
               sed -n 's/^install ok installed //p' || true)
curl_wanted=
if [ -z "$curl_version" ] || ! dpkg --compare-versions "$curl_version" ge "$curl_floor"; then
  curl_wanted=yes
fi
codename=$( (. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") 2>/dev/null || true)
main_packages=("${missing[@]}")
backports_packages=()
backports=
backports_entry=
if [ "$codename" = bookworm ]; then
  backports=$codename-backports
  [ -z "$curl_wanted" ] || backports_packages=("$curl_dev")
  # Checked also when libcurl 8 is installed already: its updates come from there.
  if ! backports_entry=$(bash "$here/backports-source.sh" "$codename"); then
    [ -z "$curl_wanted" ] || exit 1
    backports_entry=
  fi
elif [ -n "$curl_wanted" ]; then
  main_packages+=("$curl_dev")
fi
eval "$(apt-config shell sources_dir Dir::Etc::sourceparts/d)"
backports_file=${sources_dir:-/etc/apt/sources.list.d/}$backports.sources

if [ ${#main_packages[@]} -ne 0 ] || [ ${#backports_packages[@]} -ne 0 ] || [ -n "$backports_entry" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    if [ -n "$backports_entry" ]; then
      printf '%s\n' "$backports_entry" >"$backports_file"
      echo "install-deps.sh: enabled $backports in $backports_file" >&2
    fi
    apt-get update -qq
    [ ${#main_packages[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${main_packages[@]}"
    [ ${#backports_packages[@]} -eq 0 ] ||
      apt-get install -y -qq --no-install-recommends -t "$backports" "${backports_packages[@]}"
  else
    [ ${#missing[@]} -eq 0 ] || echo "missing packages: ${missing[*]}" >&2
    [ -z "$curl_wanted" ] || echo "missing: $curl_dev $curl_floor or newer${curl_version:+ (installed: $curl_version)}" >&2
    [ -z "$backports_entry" ] || echo "apt has no source for $backports, where libcurl 8's updates come from" >&2
    # Unindented, so that the lines can be pasted into a root shell as they are.
    echo "as root, run:" >&2
    if [ -n "$backports_entry" ]; then
      echo "cat >$backports_file <<'EOF'" >&2
      printf '%s\n' "$backports_entry" >&2
      echo "EOF" >&2
    fi
    echo "apt-get update" >&2
    [ ${#main_packages[@]} -eq 0 ] || echo "apt-get install --no-install-recommends ${main_packages[*]}" >&2
    [ ${#backports_packages[@]} -eq 0 ] ||
      echo "apt-get install --no-install-recommends -t $backports ${backports_packages[*]}" >&2
    # Without the source for updates alone, the build can go on.
    [ ${#main_packages[@]} -eq 0 ] && [ ${#backports_packages[@]} -eq 0 ] || exit 1
  fi
fi
if ! pkg-config --atleast-version="$curl_floor" libcurl; then
  echo "install-deps.sh: divavo needs libcurl $curl_floor or newer; pkg-config finds" \
       "$(pkg-config --modversion libcurl 2>/dev/null || echo none)" >&2
  exit 1
fi

[ "$purpose" = test ] || exit 0
# The bridge tests' real clients (the official OpenAI and Anthropic clients,
# the Vercel AI SDK, Codex CLI and opencode, whose npm packages bring their
# binaries), each at the version package-lock.json pins.
bridge_tests="$(cd "$(dirname "$0")/../tests/bridge" && pwd)"
if ! (cd "$bridge_tests" && node -e '
    const wanted = Object.entries(require("./package.json").dependencies);
    const installed = (name) => require("./node_modules/" + name + "/package.json").version;
    process.exit(wanted.every(([name, version]) => installed(name) === version) ? 0 : 1)' 2>/dev/null); then
  npm ci --prefix "$bridge_tests" --no-audit --no-fund --loglevel=error
fi
