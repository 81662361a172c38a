# fish completion for tidemark

set -l commands add remove import set list check probe status ack unack schedule report export serve config help

function __tidemark_no_command
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case --data
                set -e words[1]
            case '-*'
            case '*'
                return 1
        end
        set -e words[1]
    end
    return 0
end

complete -c tidemark -f
complete -c tidemark -n __tidemark_no_command -l data -r -a '(__fish_complete_directories)' -d 'Keep the data in this folder'
complete -c tidemark -n __tidemark_no_command -l check -d 'Run one unattended check pass'
complete -c tidemark -n __tidemark_no_command -l version -d 'Print the name and version'
complete -c tidemark -s h -l help -d 'Print the help and exit'

complete -c tidemark -n __tidemark_no_command -a add -d 'Add hosts to the watch list'
complete -c tidemark -n __tidemark_no_command -a remove -d 'Stop watching hosts'
complete -c tidemark -n __tidemark_no_command -a import -d 'Add every host that a file names'
complete -c tidemark -n __tidemark_no_command -a set -d 'Change the settings of watched hosts'
complete -c tidemark -n __tidemark_no_command -a list -d 'Show the watch list and the last known state'
complete -c tidemark -n __tidemark_no_command -a check -d 'Check the list now'
complete -c tidemark -n __tidemark_no_command -a probe -d 'Check targets now without adding them'
complete -c tidemark -n __tidemark_no_command -a status -d 'One line for Nagios, Icinga or Zabbix'
complete -c tidemark -n __tidemark_no_command -a ack -d "Acknowledge a host's alerts"
complete -c tidemark -n __tidemark_no_command -a unack -d 'Take back an acknowledgement'
complete -c tidemark -n __tidemark_no_command -a schedule -d 'Show or change the background check'
complete -c tidemark -n __tidemark_no_command -a report -d 'Write the watch report (PDF)'
complete -c tidemark -n __tidemark_no_command -a export -d 'Write the watch list for other programs'
complete -c tidemark -n __tidemark_no_command -a serve -d 'Serve the metrics over HTTP'
complete -c tidemark -n __tidemark_no_command -a config -d 'Show the settings, or change one'
complete -c tidemark -n __tidemark_no_command -a help -d 'Show the help of a command'

complete -c tidemark -n '__fish_seen_subcommand_from add set' -l thresholds -r -d 'Alert steps, CLOCK=STEPS'
complete -c tidemark -n '__fish_seen_subcommand_from set' -l registration-expires -r -d 'Date from the invoice'
complete -c tidemark -n '__fish_seen_subcommand_from import report' -F
complete -c tidemark -n '__fish_seen_subcommand_from list probe' -l json -d 'Print JSON'
complete -c tidemark -n '__fish_seen_subcommand_from list' -l sort -x -a 'urgency name list' -d 'Order'
complete -c tidemark -n '__fish_seen_subcommand_from check' -s q -l quiet -d 'Print nothing but errors'
complete -c tidemark -n '__fish_seen_subcommand_from check' -l no-alert -d 'Show no desktop alert'
complete -c tidemark -n '__fish_seen_subcommand_from check' -s j -l jobs -x -d 'Check N hosts at once'
complete -c tidemark -n '__fish_seen_subcommand_from check' -l textfile -r -a '(__fish_complete_directories)' -d 'Write DIR/tidemark.prom'
complete -c tidemark -n '__fish_seen_subcommand_from check' -l fail-on -x -a 'warning critical' -d 'Exit 4 at this level'
complete -c tidemark -n '__fish_seen_subcommand_from probe status' -s w -l warning -x -d 'Warning at DAYS'
complete -c tidemark -n '__fish_seen_subcommand_from probe status' -s c -l critical -x -d 'Critical at DAYS'
complete -c tidemark -n '__fish_seen_subcommand_from probe' -l no-registration -d 'Skip the registration clock'
complete -c tidemark -n '__fish_seen_subcommand_from probe' -l file -r -F -d 'Read a certificate file'
complete -c tidemark -n '__fish_seen_subcommand_from status' -l max-age -x -d 'Older checks are unknown'
complete -c tidemark -n '__fish_seen_subcommand_from status' -s v -l verbose -d 'Give the reason on each line'
complete -c tidemark -n '__fish_seen_subcommand_from status' -s t -l timeout -x -d 'UNKNOWN after SECONDS'
complete -c tidemark -n '__fish_seen_subcommand_from ack unack' -a 'certificate registration trust'
complete -c tidemark -n '__fish_seen_subcommand_from schedule' -l weekly -d 'Every Monday at 09:00'
complete -c tidemark -n '__fish_seen_subcommand_from schedule' -l daily -d 'Every day at 09:00'
complete -c tidemark -n '__fish_seen_subcommand_from schedule' -l off -d 'Only when asked'
complete -c tidemark -n '__fish_seen_subcommand_from export' -a 'prometheus csv json ical'
complete -c tidemark -n '__fish_seen_subcommand_from export' -l format -x -a 'prometheus csv json ical' -d 'Format'
complete -c tidemark -n '__fish_seen_subcommand_from export' -s o -l output -r -F -d 'Write FILE in one step'
complete -c tidemark -n '__fish_seen_subcommand_from export' -l bom -d 'Begin the CSV with a byte-order mark'
complete -c tidemark -n '__fish_seen_subcommand_from serve' -l listen -x -d 'ADDRESS:PORT'
complete -c tidemark -n '__fish_seen_subcommand_from serve' -l read-timeout -x -d 'Drop a request not read within SECONDS'
complete -c tidemark -n '__fish_seen_subcommand_from serve' -l connections -x -d 'Serve N connections at once'
complete -c tidemark -n '__fish_seen_subcommand_from textfile' -l off -d 'Stop rewriting the textfile'
complete -c tidemark -n '__fish_seen_subcommand_from config' -a 'rdap textfile'
complete -c tidemark -n '__fish_seen_subcommand_from help' -a "$commands"
