#!/bin/sh
# Installs the build into a temporary prefix and checks what arrived: crv and crv-plot, their
# manual pages with the project's version, rendered by man without a warning, each program's
# --help in agreement with its page, and the unit crv@.service.
# Usage: install_test.sh CMAKE BUILD_DIR VERSION
set -eu
cmake=$1 build=$2 version=$3
prefix=$(mktemp -d /tmp/corvane-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$cmake" --install "$build" --prefix "$prefix" >"$prefix/install.log"

for program in crv crv-plot; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not installed"
    page=$prefix/share/man/man1/$program.1
    [ -f "$page" ] || { fail "share/man/man1/$program.1 is not installed"; continue; }
    # groff's warnings (-ww) go to standard error; there must be none.
    LC_ALL=C MANWIDTH=100 MANPAGER=cat man --warnings -l "$page" >"$prefix/$program.txt" \
        2>"$prefix/$program.err" || fail "man -l $program.1 failed"
    [ -s "$prefix/$program.err" ] && fail "man -l $program.1 warns: $(cat "$prefix/$program.err")"
    grep -q "Corvane $version" "$prefix/$program.txt" || fail "$program.1 lacks the version $version"
    "$prefix/bin/$program" --help >"$prefix/$program.help" 2>&1 || fail "$program --help failed"
done

# crv --help: its usage line is the page's synopsis, and each argument's range and default
# are the page's.
help=$prefix/crv.help page=$prefix/crv.txt
synopsis='crv \[OPTION\]\.\.\. \[PORT \[INTERVAL \[PATTERN\]\]\]'
grep -q "^Usage: $synopsis$" "$help" || fail "crv --help usage line"
grep -q "^ *$synopsis$" "$page" || fail "crv.1 synopsis"
for argument in PORT INTERVAL PATTERN; do
    line=$(grep "^  $argument " "$help") || { fail "crv --help lacks $argument"; continue; }
    default=$(echo "$line" | sed -n 's/.*(default \([^,)]*\).*/\1/p' | tr -d '"')
    [ -n "$default" ] || default=$(grep -A1 "^  $argument " "$help" | sed -n 's/.*(default "\([^"]*\)".*/\1/p')
    # The argument's paragraph in the page: from its tag to the next tag.
    text=$(awk -v a="$argument" '$1 == a && NF == 1 || $0 ~ "^       "a"  " {on=1} on && /^       [A-Z-]/ && $1 != a {exit} on' "$page" | tr -s ' \n' '  ')
    echo "$text" | grep -qF "Default: $default" || fail "crv.1 $argument: no 'Default: $default' in: $text"
    range=$(echo "$line" | sed -n 's/.*, \(1 [a-z]* [0-9a-z]*\) (default.*/\1/p')
    [ -z "$range" ] || echo "$text" | grep -qF "$range" || fail "crv.1 $argument: no '$range'"
done
for option in "-h, --help" "-V, --version"; do
    grep -q -- "^  $option " "$help" || fail "crv --help lacks $option"
    grep -q -- "^       $option$" "$page" || fail "crv.1 lacks $option"
done
# The environment: every variable of the help is on the page.
for variable in PC_COM1 PC_COM4 PC_TRACE TZ JOURNAL_STREAM NOTIFY_SOCKET WATCHDOG_USEC WATCHDOG_PID; do
    grep -q -- "$variable" "$help" || fail "crv --help lacks $variable"
    grep -q -- "$variable" "$page" || fail "crv.1 lacks $variable"
done
grep -q -- "^  --metrics=\[HOST:\]PORT$" "$help" || fail "crv --help lacks --metrics"
grep -q -- "^       --metrics=\[HOST:\]PORT$" "$page" || fail "crv.1 lacks --metrics"

# The options and the environment, both ways: every option, variable and PC_COMn or PC_TRACE
# setting that --help names is a tag (a setting) in the page's OPTIONS or ENVIRONMENT section,
# and every tag (setting) there is in --help.
program=crv page_name=crv.1 source=$prefix/share/man/man1/crv.1
block() { sed -n "/^$1/,/^\$/p" "$help"; } # a block of --help, to its blank line
# The tags of a section of the page's source, outside nested lists, with fonts and escapes gone.
tags() {
    awk -v s="$1" '/^\.SH/ {on = $2 == s} on && /^\.RS/ {d++} on && /^\.RE/ {d--}
        on && d == 0 && tag {print} {tag = on && d == 0 && /^\.TP/}' "$source" |
        sed 's/\\f[BIRP]//g; s/\\-/-/g'
}
section() { awk -v s="$1" '/^\.SH/ {on = $2 == s} on' "$source" | sed 's/\\f[BIRP]//g; s/\\-/-/g'; }
compare() { # what, the names in --help, the names in the page
    for name in $2; do echo "$3" | grep -qx -- "$name" || fail "$page_name $1 lacks $name"; done
    for name in $3; do echo "$2" | grep -qx -- "$name" || fail "$program --help lacks $1 $name"; done
}
names() { sed 's/^\.[A-Z]* //; s/^  //; s/  .*//; s/"[^"]*"/ /g; s/=.*//'; } # a tag's names
help_options=$(block Options | grep '^  -' | names | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u)
page_options=$(tags OPTIONS | names | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u)
[ -n "$help_options" ] || fail "crv --help names no option"
compare OPTIONS "$help_options" "$page_options"
help_variables=$(block Environment | grep '^  [A-Z]' | names | grep -oE '[A-Z][A-Z0-9_]+' | sort -u)
page_variables=$(tags ENVIRONMENT | names | grep -oE '[A-Z][A-Z0-9_]+' | sort -u)
[ -n "$help_variables" ] || fail "crv --help names no variable"
compare ENVIRONMENT "$help_variables" "$page_variables"
help_settings=$(block Environment | grep -oE '[a-z]+=' | sort -u)
page_settings=$(section ENVIRONMENT | grep -oE '(^|[ ,(])[a-z]+=' | grep -oE '[a-z]+=' | sort -u)
compare "PC_COMn and PC_TRACE setting" "$help_settings" "$page_settings"

# crv-plot --help: the usage line is the page's synopsis, and every option is on the page.
help=$prefix/crv-plot.help page=$prefix/crv-plot.txt
usage=$(sed -n 's/^Usage: //p' "$help")
grep -qF "$usage" "$page" || fail "crv-plot.1 synopsis differs from '$usage'"
for option in -o --from --to --ymin --ymax --help --version; do
    grep -q -- "$option" "$help" || fail "crv-plot --help lacks $option"
    grep -q -- "^       $option" "$page" || fail "crv-plot.1 lacks $option"
done
# And both ways: the options --help names are the tags of the page's OPTIONS.
program=crv-plot page_name=crv-plot.1 source=$prefix/share/man/man1/crv-plot.1
help_options=$(grep -oE -- '(^|[ [])--?[a-z]+' "$help" | tr -d ' [' | sort -u)
page_options=$(tags OPTIONS | names | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*' | sort -u)
compare OPTIONS "$help_options" "$page_options"

# The unit, running the installed crv.
unit=$prefix/lib/systemd/system/crv@.service
if [ -f "$unit" ]; then
    grep -qx "ExecStart=$prefix/bin/crv .*" "$unit" || fail "crv@.service does not run $prefix/bin/crv"
else
    fail "lib/systemd/system/crv@.service is not installed"
fi

[ "$failures" -eq 0 ] || exit 1
echo "installed and checked: crv, crv-plot, crv.1, crv-plot.1, crv@.service"
