#pragma once
// `tidemark status`: the one answer a monitoring system (Nagios, Icinga, Zabbix) reads, from the
// stored state through the record reader, so it agrees with every other view. The first line is
// the plugin's status line with its perfdata; the lines after it (the plugin's long output) name
// every host that needs looking at, one a line.

#include <optional>
#include <string>
#include <vector>

#include "app/cli/cli.h"

namespace tidemark::cli {

struct StatusRequest {
    std::vector<std::string> hosts;  // judge only these, as typed; every watched host when none
    std::optional<int> max_age;      // days: a check older than this also counts as unknown
    // Day counts (at or under) that replace the stored levels and the hosts' own ladders.
    std::optional<int> warning;
    std::optional<int> critical;
    bool verbose = false;        // each long-output line also gives its reason
    std::optional<int> timeout;  // seconds the whole command may take
    // A clock that no check could read makes its host unknown even when the other clock is fine:
    // `probe` has no earlier reading to go by.
    bool unread_is_unknown = false;
};

// A reading judged on `request.warning` and `request.critical` in place of its ladders: both
// clocks by their days left, an expired or untrusted certificate still critical.
void judge_on_limits(Reading& reading, const StatusRequest& request);

// The plugin's answer on readings already taken, judged as `status` judges the stored ones: the
// exit status (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN) and the lines, the status line with its
// perfdata first, then the long output. `request.hosts` and `timeout` are not used here.
struct PluginAnswer {
    int status = 3;
    std::vector<std::string> lines;
};
PluginAnswer plugin_answer(std::vector<Reading> readings, const StatusRequest& request);

// Prints the status and gives the plugin's exit status: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.
int status(const StatusRequest& request, Io& io, const Parts& parts);

}  // namespace tidemark::cli
