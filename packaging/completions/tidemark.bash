# bash completion for tidemark                                    -*- shell-script -*-

_tidemark() {
    local cur prev words cword
    _init_completion || return

    local commands="add remove import set list check probe status ack unack schedule report
        export serve config help"
    local global="--data --check --version -h --help"

    # The command is the first word that is not a global option (or --data's folder).
    local i cmd="" sub=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --data) ((i++)) ;;
            -*) ;;
            *)
                if [[ -z $cmd ]]; then
                    cmd=${words[i]}
                elif [[ -z $sub ]]; then
                    sub=${words[i]}
                fi
                ;;
        esac
    done

    case $prev in
        --data | --textfile) _filedir -d; return ;;
        --file | -o | --output) _filedir; return ;;
        --format) COMPREPLY=($(compgen -W "prometheus csv json ical" -- "$cur")); return ;;
        --sort) COMPREPLY=($(compgen -W "urgency name list" -- "$cur")); return ;;
        --fail-on) COMPREPLY=($(compgen -W "warning critical" -- "$cur")); return ;;
        --thresholds | --registration-expires | -j | --jobs | -w | --warning | -c | --critical | \
            --max-age | -t | --timeout | --listen | --read-timeout | --connections) return ;;
    esac

    local opts=""
    case $cmd in
        "") COMPREPLY=($(compgen -W "$commands $global" -- "$cur")); return ;;
        add) opts="--thresholds" ;;
        set) opts="--thresholds --registration-expires" ;;
        list) opts="--json --sort" ;;
        check) opts="-q --quiet --no-alert -j --jobs --textfile --fail-on" ;;
        probe) opts="--json -w --warning -c --critical --no-registration --file" ;;
        status) opts="--max-age -w --warning -c --critical -v --verbose -t --timeout" ;;
        schedule) opts="--weekly --daily --off" ;;
        export)
            opts="--format -o --output --bom"
            [[ $cur != -* ]] && opts="$opts prometheus csv json ical"
            ;;
        serve) opts="--listen --read-timeout --connections" ;;
        import | report) [[ $cur != -* ]] && { _filedir; return; } ;;
        ack | unack)
            [[ -n $sub && $cur != -* ]] &&
                { COMPREPLY=($(compgen -W "certificate registration trust" -- "$cur")); return; }
            ;;
        config)
            if [[ -z $sub ]]; then
                COMPREPLY=($(compgen -W "rdap textfile" -- "$cur"))
            elif [[ $sub == textfile ]]; then
                [[ $cur == -* ]] && { COMPREPLY=($(compgen -W "--off" -- "$cur")); return; }
                _filedir -d
            fi
            return
            ;;
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
    esac
    COMPREPLY=($(compgen -W "$opts -h --help" -- "$cur"))
}
complete -F _tidemark tidemark
