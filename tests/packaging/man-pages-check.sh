#!/bin/sh
# The man pages are what the package installs, read without the README: every option the programs
# accept is described, the sections a reader looks for are there, and man formats them without a
# warning. Arguments: the vextrel and vexlink programs, then the folder of the configured pages.
set -u
vextrel=$1 vexlink=$2 pages=$3
failures=0
fail() { echo "man-pages-check: $*" >&2; failures=$((failures + 1)); }

# An option as the page's roff source spells it: each hyphen escaped.
described() { grep -qF -- "$(printf '%s' "$2" | sed 's/-/\\-/g')" "$pages/$1"; }

# What `vextrel --help-all` lists as its own (Qt's options are described by reference to it).
options=$(QT_QPA_PLATFORM=offscreen "$vextrel" --help | grep -oE '^ +-[-a-zA-Z, ]+' | grep -oE -- '--?[a-z][-a-z]*')
[ -n "$options" ] || fail "vextrel --help lists no options"
for option in $options; do
    described vextrel.1 "$option" || fail "vextrel.1 does not describe $option"
done
# vexlink takes these, in sender/vexlink_main.c.
for option in -- -h --help --version; do
    described vexlink.1 "$option" || fail "vexlink.1 does not describe $option"
done

for section in OPTIONS "THE LOG" "FINDING AND FILTERING" "WINDOW MODES" SYSLOG ENVIRONMENT FILES "EXIT STATUS"; do
    grep -qx "\.SH \"*$section\"*" "$pages/vextrel.1" || fail "vextrel.1 has no section $section"
done
for section in OPTIONS ENVIRONMENT FILES "EXIT STATUS"; do
    grep -qx "\.SH \"*$section\"*" "$pages/vexlink.1" || fail "vexlink.1 has no section $section"
done
for variable in XDG_RUNTIME_DIR XDG_DATA_HOME LANGUAGE LC_TIME QT_QPA_PLATFORM; do
    grep -q "$variable" "$pages/vextrel.1" || fail "vextrel.1 does not name $variable"
done

for page in vextrel.1 vexlink.1 vexprobe.1; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$pages/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man $page: $warnings"
done

[ "$failures" -eq 0 ] && echo "man-pages-check: ok"
exit "$failures"
