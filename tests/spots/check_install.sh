#!/usr/bin/env bash
# check_install.sh BUILD PREFIX BINDIR MANDIR DATADIR HAVE_HELP2MAN
# Installs the build into PREFIX and checks spots' files and its completion.
set -euo pipefail
build=$1 prefix=$2 bindir=$3 mandir=$4 datadir=$5 man=$6
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$prefix/$bindir/spots" ] || fail "no $bindir/spots"
"$prefix/$bindir/spots" --version | grep -q '^spots ' || fail "the installed spots does not run"
completion=$prefix/$datadir/bash-completion/completions/spots
[ -f "$completion" ] || fail "no completion file"
if [ "$man" = 1 ]; then
    page=$prefix/$mandir/man1/spots.1
    [ -f "$page" ] || fail "no man page"
    grep -q -- '--dmax' "$page" || fail "the man page lacks the detect options"
    grep -q 'SPOTS SWEEP' "$page" || fail "the man page lacks the sweep section"
    grep -q 'SPOTS INFO' "$page" || fail "the man page lacks the info section"
fi
# The completion offers the subcommands and the options of each (it asks
# the installed program for them).
PATH=$prefix/$bindir:$PATH
reply() {
    # shellcheck disable=SC1090
    source "$completion"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _spots
    echo "${COMPREPLY[*]}"
}
[ "$(reply spots de)" = detect ] || fail "completion of 'de': $(reply spots de)"
[ "$(reply spots detect --over)" = "--overlap --overlay --overlay-level" ] || fail "completion of '--over'"
[ "$(reply spots sweep --line-colour ma)" = magenta ] || fail "completion of a colour"
[ -z "$(reply spots sweep --over)" ] || fail "sweep offers --overlay"
[ "$(reply spots info --)" = "--help --json --version" ] || fail "completion of info: $(reply spots info --)"
[ "$(reply spots detect --rec)" = "--recursive" ] || fail "completion of '--rec'"
rm -rf "$prefix"
echo "spots installs with its man page and completion"
