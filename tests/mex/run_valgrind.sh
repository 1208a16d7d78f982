#!/bin/sh
# Runs one small Octave session with the plug-ins under valgrind and fails on
# any memory error or leak whose stack passes through a plug-in. Octave
# itself reports plenty of both; those are not ours.
#
#   run_valgrind.sh <sanitized ON/OFF> <report.xml> <octave command...>
#
# Exit status 77 (skipped) without valgrind or with sanitized plug-ins,
# which valgrind cannot run.
set -u
sanitized=$1
report=$2
shift 2

case "$sanitized" in
ON|on|TRUE|true|1) echo "plug-ins built with the sanitizers: valgrind check skipped"; exit 77 ;;
esac
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind not found: check skipped"
    exit 77
fi

rm -f "$report"
# --keep-debuginfo: Octave unloads the plug-ins before the leak check, and
# their frames would lose their object names.
valgrind --tool=memcheck --xml=yes --xml-file="$report" --leak-check=full \
    --keep-debuginfo=yes "$@"
status=$?
if [ "$status" -ne 0 ]; then
    echo "the Octave session failed under valgrind (status $status)"
    exit 1
fi
if [ ! -s "$report" ]; then
    echo "valgrind wrote no report"
    exit 1
fi

awk '
/<error>/ { block = ""; inside = 1 }
inside { block = block $0 "\n" }
/<\/error>/ {
    inside = 0
    if (block ~ /<obj>[^<]*spot(scan|paint)\.mex<\/obj>/) {
        found++
        # The kind, the description and the stack, without the XML noise.
        n = split(block, lines, "\n")
        for (i = 1; i <= n; i++)
            if (lines[i] ~ /<(kind|what|text|fn|file|line)>/) {
                gsub(/^ *<[a-z]+>|<\/[a-z]+>$/, "", lines[i]); print "  " lines[i]
            }
        print ""
    }
}
END {
    if (found) { printf "%d memory error(s) in the plug-ins (see above, or %s)\n", found, FILENAME; exit 1 }
    print "no memory error in the plug-ins"
}' "$report"
