#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the whole test suite.
# Extra arguments go to ctest, e.g. `scripts/test.sh -L quick` for the quick subset.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 1200 "$@"
