#!/usr/bin/env bash
# The runtime and device-model tests under AddressSanitizer (build-asan); see
# run-sanitized.sh.
exec bash "$(dirname "$0")/run-sanitized.sh" address
