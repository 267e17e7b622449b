#!/bin/sh
# The program looks for its busy picture beside itself, so it lives in its own folder.
exec @TEVRA_PROGRAM_DIR@/TevraProgrammer "$@"
