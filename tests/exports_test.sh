#!/bin/sh
# The shared library exports exactly the thirteen lorvan_ functions and the
# seven of saving over a known text, renaming pages and keeping files.
set -eu
lib=$1
thirteen='lorvan_close
lorvan_delete_page
lorvan_get_diff
lorvan_get_history_json
lorvan_get_page
lorvan_get_recent_changes_json
lorvan_get_revision
lorvan_last_error
lorvan_list_pages_json
lorvan_open
lorvan_rollback
lorvan_save_page
lorvan_version'
beyond='lorvan_delete_file
lorvan_get_file
lorvan_get_files_json
lorvan_rename_page
lorvan_rename_page_and_links
lorvan_save_file
lorvan_save_page_if'
expected=$(printf '%s\n%s\n' "$thirteen" "$beyond" | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the expected nineteen:"
    printf '%s\n' "$actual" | diff - /dev/fd/3 3<<EOT || true
$expected
EOT
    exit 1
fi
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = "liblorvan.so.1" ] || { echo "SONAME is '$soname', not liblorvan.so.1"; exit 1; }
echo "exports: the thirteen functions and the six beyond them, SONAME $soname"
