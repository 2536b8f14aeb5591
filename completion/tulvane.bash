# bash completion for tulvane and tulvane-keychain.
#
# Completes command words, options, the presets of --kdf and keychain files.
# Namespaces and names are not completed: listing them would mean reading the
# keychain. Installed under both command names; sourcing it registers both.

_tulvane_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_tulvane() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local first=1
    COMPREPLY=()

    # --keychain PATH is recognised only as the very first argument.
    if ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == --keychain ]]; then
        _tulvane_files "$cur"
        return
    fi
    [[ ${COMP_WORDS[1]} == --keychain ]] && ((COMP_CWORD > 2)) && first=3

    if ((COMP_CWORD == first)); then
        local words="set run --help help --version"
        ((first == 1)) && words="--keychain $words"
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
        return
    fi
    [[ ${COMP_WORDS[first]} == run ]] || return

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
    if ((COMP_CWORD == first + 1)); then
        mapfile -t COMPREPLY < <(compgen -W "--no-ui" -- "$cur")
    fi
}

_tulvane_keychain() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "--help help login-keychain create-keychain
            add-generic-password find-generic-password delete-generic-password
            dump-keychain unlock-keychain lock-keychain set-keychain-settings" -- "$cur")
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
        dump-keychain) options="-a" ;;
        unlock-keychain) options="--password-stdin" ;;
        lock-keychain) options="-a" ;;
        set-keychain-settings)
            case $prev in -t) return ;; esac
            options="-t"
            ;;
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
