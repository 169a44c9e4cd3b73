# bash completion for lorvan.
#
# Subcommands and their options come from `lorvan help`, so a new
# subcommand completes without a change here; page titles come from
# `lorvan ls`, in the wiki that --wiki (or LORVAN_WIKI) names, quoted as
# bash quotes the names of files.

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

# The word being completed as the shell will pass it ($1 as typed): the
# quote it opens, if any, goes to _lorvan_quote, the text to _lorvan_text.
_lorvan_dequote()
{
    local word=$1 i c
    _lorvan_quote="" _lorvan_text=""
    case $word in
    \'*)
        _lorvan_quote=\'
        _lorvan_text=${word:1}
        _lorvan_text=${_lorvan_text%\'}
        ;;
    \"*)
        _lorvan_quote=\"
        word=${word:1}
        word=${word%\"}
        for ((i = 0; i < ${#word}; i++)); do
            c=${word:i:1}
            [[ $c == \\ && $((i + 1)) -lt ${#word} ]] && { i=$((i + 1)); c=${word:i:1}; }
            _lorvan_text+=$c
        done
        ;;
    *)
        for ((i = 0; i < ${#word}; i++)); do
            c=${word:i:1}
            [[ $c == \\ ]] && { i=$((i + 1)); c=${word:i:1}; }
            _lorvan_text+=$c
        done
        ;;
    esac
}

# A title written as bash's own file completion writes a name: inside the
# quote the person opened, or with its special characters escaped.
_lorvan_quoted()
{
    local title=$1 quote=$2 out="" i c
    case $quote in
    \') printf "'%s'" "${title//\'/\'\\\'\'}" ;;
    \")
        for ((i = 0; i < ${#title}; i++)); do
            c=${title:i:1}
            [[ $c == [\"\\\$\`] ]] && out+=\\
            out+=$c
        done
        printf '"%s"' "$out"
        ;;
    *)
        # The characters bash escapes in the names of files.
        local special=$' \t\n\\"\'@<>=;|&()#$`?*[!:{~'
        for ((i = 0; i < ${#title}; i++)); do
            c=${title:i:1}
            [[ $special == *"$c"* ]] && out+=\\
            out+=$c
        done
        printf '%s' "$out"
        ;;
    esac
}

# The names of the wiki's files, one a line: `lorvan file ls` without its
# header and its first column, the size.
_lorvan_file_names()
{
    _lorvan_run "$1" file ls | sed '1d; s/^[0-9]*  *//'
}

# COMPREPLY: the page titles of the wiki (with "files", the names of its
# files) that begin with the word being completed, quoted.
_lorvan_titles()
{
    local wiki=$1 cur=$2 kind=${3:-pages} title
    _lorvan_dequote "$cur"
    COMPREPLY=()
    while IFS= read -r title; do
        [[ -n $title && $title == "$_lorvan_text"* ]] && COMPREPLY+=("$(_lorvan_quoted "$title" "$_lorvan_quote")")
    done < <(if [[ $kind == files ]]; then _lorvan_file_names "$wiki"; else _lorvan_run "$wiki" ls; fi)
}

_lorvan()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local wiki="" sub="" action="" help="" valued="" position=0 i word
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
            elif [[ -z $action && $position -eq 0 ]] && printf '%s\n' "$help" | grep -q '^Subcommands:'; then
                # "file add": from here on, the action's own arguments.
                action=$word
                help=$(_lorvan_run "" "$sub" "$action" --help)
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
    if [[ -z $action && $position -eq 0 ]] && printf '%s\n' "$help" | grep -q '^Subcommands:'; then
        COMPREPLY=($(compgen -W "$(printf '%s\n' "$help" | sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z-]*\) .*/\1/p')" -- "$cur"))
        return
    fi

    # The usage line names the positional arguments: TITLE, NEW_TITLE and
    # PREFIX complete page titles (under `file`, NAME and PREFIX the wiki's
    # files), FILE a file of the disk, DIR a folder.
    local usage names
    usage=$(printf '%s\n' "$help" | sed -n 's/^Usage: lorvan [^ ]*\(.*\)$/\1/p')
    names=($(printf '%s\n' "$usage" | tr -d '[]' | tr ' ' '\n' | grep -E '^[A-Z_]+(\.\.\.)?$' | grep -vx OPTIONS))
    case $sub:${names[position]:-} in
    file:NAME | file:PREFIX)
        _lorvan_titles "$wiki" "$cur" files
        ;;
    *:TITLE | *:PREFIX | *:NEW_TITLE)
        _lorvan_titles "$wiki" "$cur"
        ;;
    *:FILE)
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    *:DIR)
        COMPREPLY=($(compgen -d -- "$cur"))
        ;;
    esac
}

complete -F _lorvan lorvan
