#!/bin/bash
# Without an X display TevraProgrammer says so on standard error and ends with 1,
# both when DISPLAY is not set and when it names a display that is not there.
set -u
program=$1
failed=0

check() {
    local what=$1 rc=$2 err=$3 expected=$4
    if [ "$rc" -ne 1 ] || ! grep -qF "TevraProgrammer: cannot open the X display$expected" <<<"$err"; then
        echo "FAIL ($what): exit $rc, standard error:"
        echo "$err"
        failed=1
    fi
}

err=$(env -u DISPLAY timeout 60 "$program" 2>&1 >/dev/null)
check "DISPLAY not set" $? "$err" ": DISPLAY is not set"
err=$(DISPLAY=:65123 timeout 60 "$program" 2>&1 >/dev/null)
check "DISPLAY=:65123" $? "$err" " named by DISPLAY"

[ $failed -eq 0 ] && echo "both starts said why and ended with 1"
exit $failed
