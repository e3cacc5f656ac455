# bash completion for ortholay-cli
#
# The options are read from the program's own --help, so that an option added
# to the program completes without a change here: every help line starting
# with "-" names an option ("-o,--output TEXT"); a word after the names says
# that the option takes a value, and a "{a,b,c}" in that word lists the values
# it accepts. The first other word is FOLDER, completed with directories; the
# following ones are world-file names of FOLDER (*.jgw, any letter case).

_ortholay_cli() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local program=${COMP_WORDS[0]/#\~/$HOME}
    COMPREPLY=()

    # "  -o,--output TEXT     Write ..." gives the names -o and --output and
    # the type TEXT; a flag's description follows its names after two spaces.
    local -A type
    local -a all=()
    local line name re='^ +(-[^ ]+)( ([^ ]+))?( {2,}.*)?$'
    while IFS= read -r line; do
        [[ $line =~ $re ]] || continue
        for name in ${BASH_REMATCH[1]//,/ }; do
            all+=("$name")
            type[$name]=${BASH_REMATCH[3]}
        done
    done < <("$program" --help 2>/dev/null)

    # Where the word being completed stands: after an option that takes a
    # value, or the how-manieth operand.
    local kind i word folder="" operands=0 afterDashes=0 valueOf=""
    for ((i = 1; i < COMP_CWORD; ++i)); do
        word=${COMP_WORDS[i]}
        # bash splits "--output=FILE" into three words at the "=".
        [[ $word == = ]] && continue
        if [[ -n $valueOf ]]; then
            valueOf=""
        elif ((afterDashes == 0)) && [[ $word == -- ]]; then
            afterDashes=1
        elif ((afterDashes == 0)) && [[ $word == -?* ]]; then
            [[ $word != *=* && -n ${type[$word]-} ]] && valueOf=$word
        else
            ((operands == 0)) && folder=$word
            ((++operands))
        fi
    done

    if [[ -n $valueOf ]]; then
        kind=${type[$valueOf]}
        if [[ $kind == *'{'*'}'* ]]; then
            local values=${kind#*'{'}
            values=${values%%'}'*}
            mapfile -t COMPREPLY < <(compgen -W "${values//,/ }" -- "$cur")
        elif [[ $valueOf == --output || $valueOf == -o || $kind == *FILE* || $kind == *PATH* ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        elif [[ $kind == *DIR* ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        fi
        return 0
    fi

    if ((afterDashes == 0)) && [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${all[*]}" -- "$cur")
        return 0
    fi

    if ((operands == 0)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
    fi

    local path base
    folder=${folder/#\~/$HOME}
    for path in "$folder"/*; do
        base=${path##*/}
        [[ ${base,,} == *.jgw && $base == "$cur"* && -f $path ]] && COMPREPLY+=("$base")
    done
    return 0
}

complete -F _ortholay_cli ortholay-cli
