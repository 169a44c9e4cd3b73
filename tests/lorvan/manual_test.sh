#!/bin/sh
# The manual page renders without a single warning, and at 80 and 100
# columns no line breaks inside an option's brackets ("log [-n" / "N]").
set -eu
warnings=$(groff -man -ww -z "$1" 2>&1)
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
for columns in 80 100; do
    broken=$(groff -man -Tutf8 -rLL="${columns}n" -P-cbou "$1" 2>/dev/null |
        awk '{ opened = gsub(/\[/, "["); closed = gsub(/\]/, "]"); if (opened != closed) print }')
    if [ -n "$broken" ]; then
        printf 'at %s columns, an option is cut:\n%s\n' "$columns" "$broken"
        exit 1
    fi
done
echo "manual: $1 renders without warnings, each option whole at 80 and 100 columns"
