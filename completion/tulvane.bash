# bash completion for tulvane and tulvane-keychain.
#
# Completes command words, options, the presets of --kdf, keychain files and
# namespaces. Namespaces come from `tulvane list`, which reads only the items'
# attributes and never asks for a password; names are not completed, since
# listing them is a keychain read that asks. Installed under both command
# names; sourcing it registers both.

_tulvane_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

# _tulvane_namespaces PROGRAM [--keychain PATH] WORD
_tulvane_namespaces() {
    local word=${*: -1}
    local namespaces
    namespaces=$("${@:1:$#-1}" list </dev/null 2>/dev/null |
        sed -n 's/^tulvane=listed namespace=//p')
    mapfile -t COMPREPLY < <(compgen -W "$namespaces" -- "$word")
}

_tulvane() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local first=1
    local program=("$1")
    COMPREPLY=()

    # --keychain PATH is recognised only as the very first argument.
    if ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == --keychain ]]; then
        _tulvane_files "$cur"
        return
    fi
    if [[ ${COMP_WORDS[1]} == --keychain ]] && ((COMP_CWORD > 2)); then
        first=3
        program+=(--keychain "${COMP_WORDS[2]}")
    fi

    if ((COMP_CWORD == first)); then
        local words="set run list unset import --help help --version"
        ((first == 1)) && words="--keychain $words"
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
        return
    fi

    local command=${COMP_WORDS[first]}
    case $command in
        set | list | unset | import)
            ((COMP_CWORD == first + 1)) && _tulvane_namespaces "${program[@]}" "$cur"
            return
            ;;
        run) ;;
        *) return ;;
    esac

    # run [--no-ui] NAMESPACE NAME... -- COMMAND [ARG...]
    local i
    for ((i = first + 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] || continue
        if ((i + 1 == COMP_CWORD)); then
            mapfile -t COMPREPLY < <(compgen -c -- "$cur")
        else
            _tulvane_files "$cur"
        fi
        return
    done
    local namespace_at=$((first + 1))
    [[ ${COMP_WORDS[first + 1]} == --no-ui ]] && namespace_at=$((first + 2))
    if ((COMP_CWORD == first + 1)) && [[ $cur == -* ]]; then
        # The option only when asked for: a lone candidate would be inserted.
        mapfile -t COMPREPLY < <(compgen -W "--no-ui" -- "$cur")
    elif ((COMP_CWORD == namespace_at)); then
        _tulvane_namespaces "${program[@]}" "$cur"
    fi
}

_tulvane_keychain() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "--help help --version login-keychain
            create-keychain add-generic-password find-generic-password
            delete-generic-password remove-trusted-application dump-keychain
            unlock-keychain lock-keychain show-keychain-info set-keychain-settings
            set-keychain-password delete-keychain doctor" -- "$cur")
        return
    fi

    local options=""
    case ${COMP_WORDS[1]} in
        login-keychain) return ;;
        create-keychain)
            case $prev in
                --kdf)
                    mapfile -t COMPREPLY < <(compgen -W "interactive moderate sensitive" -- "$cur")
                    return
                    ;;
            esac
            options="--password-stdin --kdf"
            ;;
        add-generic-password)
            case $prev in -a | -s | -l | -X) return ;; esac
            options="-a -s -l -U -X"
            ;;
        find-generic-password)
            case $prev in -a | -s) return ;; esac
            options="-a -s -w"
            ;;
        delete-generic-password)
            case $prev in -a | -s) return ;; esac
            options="-a -s"
            ;;
        remove-trusted-application)
            case $prev in
                -a | -s) return ;;
                -T)
                    _tulvane_files "$cur"
                    return
                    ;;
            esac
            options="-a -s -T"
            ;;
        dump-keychain) options="-a" ;;
        unlock-keychain)
            case $prev in -t) return ;; esac
            options="--password-stdin -t"
            ;;
        lock-keychain) options="-a" ;;
        show-keychain-info) options="" ;;
        set-keychain-settings)
            case $prev in -t) return ;; esac
            options="--password-stdin -t"
            ;;
        set-keychain-password) options="--password-stdin" ;;
        delete-keychain) options="--yes" ;;
        doctor) options="" ;;
        *) return ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    else
        _tulvane_files "$cur"
    fi
}

complete -F _tulvane tulvane
complete -F _tulvane_keychain tulvane-keychain
