#!/usr/bin/env bash
# segments.sh (the demo product, every mirror a server of its own, throttled
# per connection; the program against aria2c with the same sources and
# limits) on links with a round trip of 50 ms and of 200 ms: every answer of
# the reference server and its mirrors comes that much later (fault delay:MS).
# Goal: at most 1.0 x aria2c -x4 at both.
set -euo pipefail
for delay in 50 200; do
  echo "-- round trip $delay ms"
  DELAY_MS=$delay bash "$(dirname "$0")/segments.sh"
done
