#!/usr/bin/env bash
# The runtime, device-model and window tests under AddressSanitizer
# (build-asan); see run-sanitized.sh.
exec bash "$(dirname "$0")/run-sanitized.sh" address
