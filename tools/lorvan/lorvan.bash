# bash completion for lorvan.
#
# Subcommands and their options come from `lorvan help`, so a new
# subcommand completes without a change here; page titles come from
# `lorvan ls`, in the wiki that --wiki (or LORVAN_WIKI) names.

_lorvan_run()
{
    local wiki=$1
    shift
    if [[ -n $wiki ]]; then
        command lorvan --no-pager --wiki "$wiki" "$@" 2>/dev/null
    else
        command lorvan --no-pager "$@" 2>/dev/null
    fi
}

# The options in a help text that take a value ("  -m,--message TEXT  ...").
_lorvan_valued_options()
{
    printf '%s\n' "$1" | sed -n 's/^  \(-[^ ]*\) [A-Z][A-Z0-9:]*\( .*\)*$/\1/p' | tr ',\n' '  '
}

_lorvan()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local wiki="" sub="" help="" valued="" position=0 i word
    local globals="--wiki --no-pager --help --version"

    # The subcommand, the wiki, and which positional argument is being typed.
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
        --wiki)
            wiki=${COMP_WORDS[i + 1]}
            i=$((i + 1))
            ;;
        =) i=$((i + 1)) ;;
        -*)
            [[ " $valued " == *" $word "* ]] && i=$((i + 1))
            ;;
        *)
            if [[ -z $sub ]]; then
                sub=$word
                help=$(_lorvan_run "" help "$sub")
                valued=$(_lorvan_valued_options "$help")
            else
                position=$((position + 1))
            fi
            ;;
        esac
    done

    if [[ $prev == --wiki ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
        return
    fi
    if [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --color ]] || [[ $prev == --color && $cur == = ]]; then
        [[ $cur == = ]] && cur=""
        COMPREPLY=($(compgen -W "auto always never" -- "$cur"))
        return
    fi

    local subcommands
    subcommands=$(_lorvan_run "" help | sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z-]*\) .*/\1/p')
    if [[ -z $sub ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$globals" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        fi
        return
    fi

    if [[ $cur == -* ]]; then
        local options
        options=$(printf '%s\n' "$help" | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' ' ')
        COMPREPLY=($(compgen -W "$options --wiki --no-pager" -- "$cur"))
        return
    fi
    if [[ $sub == help ]]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
        return
    fi

    # A command with commands of its own ("user add") offers them first.
    if [[ $position -eq 0 ]] && printf '%s\n' "$help" | grep -q '^Subcommands:'; then
        COMPREPLY=($(compgen -W "$(printf '%s\n' "$help" | sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z-]*\) .*/\1/p')" -- "$cur"))
        return
    fi

    # The usage line names the positional arguments: TITLE and PREFIX
    # complete page titles, FILE a file.
    local usage names
    usage=$(printf '%s\n' "$help" | sed -n 's/^Usage: lorvan [^ ]*\(.*\)$/\1/p')
    names=($(printf '%s\n' "$usage" | tr -d '[]' | tr ' ' '\n' | grep -E '^[A-Z]+(\.\.\.)?$' | grep -vx OPTIONS))
    case ${names[position]:-} in
    TITLE | PREFIX)
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_lorvan_run "$wiki" ls)" -- "$cur"))
        ;;
    FILE)
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    esac
}

complete -F _lorvan lorvan
