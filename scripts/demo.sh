#!/usr/bin/env bash
# Sets up and builds ConvertOmv, then runs the command-line tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
build/tools/convertomv/convertomv --version
