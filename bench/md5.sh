#!/usr/bin/env bash
# MD5 throughput: ours against OpenSSL on the same 256 MiB buffer.
set -euo pipefail
"$BUILD/bench/md5_bench"
