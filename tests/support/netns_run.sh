#!/bin/sh
# Runs a test program in a private network namespace whose loopback is up, so that tests on the
# fixed port 1977 meet neither each other nor a log server running on the machine.
exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$@"
