#!/bin/bash
# The bash completion: subcommands and options from `lorvan help`, page
# titles from `lorvan ls`, in the wiki --wiki names.
set -euo pipefail
lorvan=$1
script=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$lorvan" "$scratch/bin/lorvan"
PATH=$scratch/bin:$PATH
cd "$scratch"
unset LORVAN_WIKI
lorvan --wiki notes init >/dev/null
printf 'one\n' | lorvan --wiki notes save Home
printf 'two\n' | lorvan --wiki notes save 'Guide/Two words'
printf 'three\n' | lorvan --wiki notes save "Déjà vu (it's \$5)"
: >empty-file
printf 'png' | lorvan --wiki notes file add 'img/Logo one.png'
printf 'pdf' | lorvan --wiki notes file add report.pdf

source "$script"
failures=0
# expect "WORDS..." "EXPECTED COMPLETIONS" (one line, each in brackets)
expect() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    # Completion runs in a person's shell, without -e.
    set +e
    _lorvan
    set -e
    local got
    got=$(printf '[%s]' "${COMPREPLY[@]}")
    [[ ${#COMPREPLY[@]} -eq 0 ]] && got=""
    if [[ $got != "$expected" ]]; then
        echo "FAIL: ${COMP_WORDS[*]}: got '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}
expect "[save][show][search][serve]" lorvan s
expect "[mv][maintain]" lorvan m
expect "[rm][rollback][recent]" lorvan r
expect "[--wiki][--no-pager][--help][--version]" lorvan --
expect "[notes]" lorvan --wiki no
expect "[Déjà\\ vu\\ \\(it\\'s\\ \\\$5\\)][Guide/Two\\ words][Home]" lorvan --wiki notes show ""
expect "[Home]" lorvan show --wiki notes H
expect "[Guide/Two\\ words]" lorvan --wiki notes log -n 3 G
# Titles are quoted as bash quotes file names: escaped, or inside the quote
# that was opened; what was typed is matched unquoted.
expect "[Guide/Two\\ words]" lorvan --wiki notes show 'Guide/Two\ w'
expect "['Guide/Two words']" lorvan --wiki notes show "'Guide/T"
expect '["Guide/Two words"]' lorvan --wiki notes show '"Guide/T'
expect "['Déjà vu (it'\\''s \$5)']" lorvan --wiki notes show "'D"
expect '["Déjà vu (it'"'"'s \$5)"]' lorvan --wiki notes show '"D'
expect "[Déjà\\ vu\\ \\(it\\'s\\ \\\$5\\)]" lorvan --wiki notes show 'Déjà\ vu\ \(it'
expect "[empty-file]" lorvan --wiki notes save Home em
expect "[Home]" lorvan --wiki notes edit H
expect "[notes]" lorvan --wiki notes import no
# mv takes titles twice; file names its actions, then the wiki's files.
expect "[Home]" lorvan --wiki notes mv H
expect "[Guide/Two\\ words]" lorvan --wiki notes mv Home G
expect "[add]" lorvan --wiki notes file a
expect "[img/Logo\\ one.png][report.pdf]" lorvan --wiki notes file show ""
expect "[img/Logo\\ one.png]" lorvan --wiki notes file rm -m gone i
expect "[report.pdf]" lorvan --wiki notes file ls r
expect "[empty-file]" lorvan --wiki notes file add new.txt em
expect "[--message]" lorvan file add --mes
expect "[--message]" lorvan save --m
expect "[--max-count]" lorvan log --max
expect "[--color]" lorvan diff --col
expect "[auto][always]" lorvan diff --color = a
expect "[log][ls]" lorvan help l
# An option's value is not a positional argument.
expect "[Home]" lorvan --wiki notes rm --author Ann -m gone H
expect "[Home]" lorvan --wiki notes diff --color=always H
# Without a wiki there is nothing to offer, and nothing is created.
expect "" lorvan --wiki nowhere show ""
test ! -e nowhere
[[ $failures -eq 0 ]] || exit 1
echo "completion: all cases passed"
