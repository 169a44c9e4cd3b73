#!/bin/sh
# The shipped systemd units, as systemd itself rates them: each must stay
# at 3.0 or better ("OK"). Skipped where systemd-analyze is missing.
set -eu
contrib=$1
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found; skipped"
    exit 77
fi
for unit in lorvan.service lorvan-bundle.service; do
    systemd-analyze security --offline=yes --threshold=30 "$contrib/$unit" | tail -n 1
done
