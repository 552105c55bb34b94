#!/usr/bin/env bash
# Prints the apt source (deb822) that enables the backports suite of
# CODENAME, taken from the machine's own entry for CODENAME: the same URIs,
# components and Signed-By keyring, the suite CODENAME-backports. So no
# mirror is named here, and the backports come from where the rest does.
#   bash scripts/backports-source.sh CODENAME
# Prints nothing when an enabled CODENAME-backports entry exists already, in
# any sources file. Exits 1 when the machine has no entry for CODENAME.
# It reads what apt reads (apt-config, apt-get indextargets), so APT_CONFIG
# points it at another configuration.
set -euo pipefail

codename=${1:?usage: backports-source.sh CODENAME}
suite=$codename-backports

# apt's own reading of every sources file: suite as written, and where each
# binary index comes from (FILE:N, N the line of a one-line entry or the
# number of a deb822 stanza). A suite written as a name such as oldstable
# counts by its codename when apt has read its Release file.
targets=$(apt-get indextargets --no-release-info --format '$(IDENTIFIER) $(RELEASE) $(SOURCESENTRY)' \
          2>/dev/null | awk '$1 == "Packages" { print $2, $3 }')
codenames=$(apt-get indextargets --format '$(IDENTIFIER) $(RELEASE) $(CODENAME)' 2>/dev/null |
            awk '$1 == "Packages" { print $2, $3 }' | sort -u)
# Lines of "SUITE-AS-WRITTEN FILE:N CODENAME".
targets=$(awk 'NR == FNR { codename[$1] = $2; next }
               { print $1, $2, ($1 in codename ? codename[$1] : $1) }' <(printf '%s\n' "$codenames") - <<<"$targets")
if awk -v s="$suite" '$3 == s { found = 1 } END { exit !found }' <<<"$targets"; then
  exit 0
fi
read -r written entry _ < <(awk -v s="$codename" '$3 == s { print; exit }' <<<"$targets") || true
if [ -z "${entry:-}" ]; then
  echo "backports-source.sh: apt has no source for $codename to take $suite from" >&2
  exit 1
fi
file=${entry%:*}
number=${entry##*:}

echo "# Added by divavo's scripts/install-deps.sh (libcurl 8 for $codename):"
echo "# $suite, from the entry for $codename in $file."
case $file in
  *.sources)
    # The stanza whose Suites names the codename; continuation lines (an
    # inline key in Signed-By) go with their field.
    awk -v s="$written" -v suite="$suite" '
      function flush(  i, n, suites, wanted) {
        if (!("suites" in field) || tolower(field["enabled"]) ~ /^[[:space:]]*no/) { delete field; return }
        n = split(field["suites"], suites, /[[:space:]]+/)
        for (i = 1; i <= n; i++) if (suites[i] == s) wanted = 1
        if (wanted && !done && field["types"] ~ /(^|[[:space:]])deb([[:space:]]|$)/) {
          print "Types: deb"
          print "URIs:" field["uris"]
          print "Suites: " suite
          print "Components:" field["components"]
          if ("signed-by" in field) print "Signed-By:" field["signed-by"]
          done = 1
        }
        delete field
      }
      /^#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]/ { if (name != "") field[name] = field[name] "\n" $0; next }
      { name = tolower(substr($0, 1, index($0, ":") - 1)); field[name] = substr($0, index($0, ":") + 1) }
      END { flush(); exit !done }' "$file"
    ;;
  *)
    # deb [OPTIONS] URI SUITE COMPONENT...: the line apt named.
    sed -n "${number}p" "$file" | awk -v suite="$suite" '{
      line = $0; sub(/#.*/, "", line)
      signed = ""
      if (match(line, /\[[^]]*\]/)) {
        n = split(substr(line, RSTART + 1, RLENGTH - 2), options, /[[:space:]]+/)
        for (i = 1; i <= n; i++) if (options[i] ~ /^signed-by=/) signed = substr(options[i], 11)
        line = substr(line, 1, RSTART - 1) " " substr(line, RSTART + RLENGTH)
      }
      n = split(line, word, /[[:space:]]+/)
      k = 0
      for (i = 1; i <= n; i++) if (word[i] != "") w[++k] = word[i]
      if (k < 4 || w[1] != "deb") exit 1
      components = w[4]
      for (i = 5; i <= k; i++) components = components " " w[i]
      print "Types: deb"
      print "URIs: " w[2]
      print "Suites: " suite
      print "Components: " components
      if (signed != "") print "Signed-By: " signed
    }'
    ;;
esac
