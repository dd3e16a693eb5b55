#!/bin/sh
# Runs a test program in a private network namespace whose loopback is up, so that tests on the
# fixed port 1977 meet neither each other nor a log server running on the machine. The program
# finds DAZOZEVA_TEST_PRIVATE_NETNS set, so that a test that changes the namespace (takes its
# loopback down) knows it may.
exec unshare -n sh -c 'ip link set lo up && DAZOZEVA_TEST_PRIVATE_NETNS=1 exec "$0" "$@"' "$@"
