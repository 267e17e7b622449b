#!/usr/bin/env bash
# The bash completion of tevra-flash, as bash-completion runs it: what a Tab offers after a few
# command lines. Arguments: the completion file and device/Models.h.
set -uo pipefail
completion=$1
models_header=$2

main=/usr/share/bash-completion/bash_completion
[ -r "$main" ] || { echo "bash-completion is not installed ($main)" >&2; exit 1; }
# shellcheck source=/dev/null
source "$main"
# shellcheck source=/dev/null
source "$completion"

failures=0

# Completes the line as typed (the cursor at its end) and prints the offers, one a line, sorted.
offers()
{
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<< "$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tevra_flash tevra-flash "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect()
{
    local line=$1 expected=$2 got
    got=$(offers "$line")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: '$line' offered:" $got "; expected:" $expected >&2
        failures=$((failures + 1))
    fi
}

expect 'tevra-flash ' $'fetch\nhelp\nhistory\nlist\nwatch\nwrite'
expect 'tevra-flash --json w' $'watch\nwrite'
expect 'tevra-flash write --l' '--latest'
expect 'tevra-flash history --l' '--limit'
expect 'tevra-flash list --' $'--bus-paths\n--help\n--json'
expect 'tevra-flash fetch --target s' 'soundbank'
expect 'tevra-flash write --model tar' 'Tarvo\ Pro'
expect 'tevra-flash watch --c' '--count'
expect 'tevra-flash watch --r' '--report'
expect 'tevra-flash watch --model tar' 'Tarvo\ Pro'
expect 'tevra-flash wa' 'watch'

# Every model of the table is offered, spelled as the table spells it.
table=$(sed -n 's/^ *{ "\([^"]*\)", "[A-Za-z]*Device", Protocol::.*/\1/p' "$models_header" | sort)
[ -n "$table" ] || { echo "FAIL: no model rows read from $models_header" >&2; failures=$((failures + 1)); }
expect 'tevra-flash write --model ' "$(while read -r name; do printf '%q\n' "$name"; done <<< "$table")"

# --device offers what 'tevra-flash list --bus-paths' prints: a stand-in on the PATH here.
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
printf '#!/bin/sh\n[ "$*" = "list --bus-paths" ] && printf "1-4.2\\n1-4.3\\n3-1\\n"\n' > "$stub/tevra-flash"
chmod +x "$stub/tevra-flash"
PATH=$stub:$PATH expect 'tevra-flash write --device 1-' $'1-4.2\n1-4.3'

[ $failures -eq 0 ] && echo "completion: all cases passed"
exit $((failures > 0))
