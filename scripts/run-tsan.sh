#!/usr/bin/env bash
# The runtime and device-model tests under ThreadSanitizer (build-tsan); see
# run-sanitized.sh.
exec bash "$(dirname "$0")/run-sanitized.sh" thread
