#pragma once
// `tidemark probe`: targets checked now, as a pass checks a listed host, without adding them or
// touching the data folder. The fresh records are read by the record reader, as `list` reads the
// stored ones, so the table, the JSON and the plugin's answer say what `list` and `status` would
// have said of them.

#include <optional>
#include <string>
#include <vector>

#include "app/cli/cli.h"

namespace tidemark::cli {

struct ProbeRequest {
    std::vector<std::string> targets;  // hosts, host:port, URLs or upgrade schemes, as Add takes
    std::vector<std::string> files;    // certificate files (PEM, a PEM bundle, or DER)
    bool json = false;
    bool no_registration = false;  // the certificate alone
    // Day counts (at or under) that replace the ladders for this run, as `status -w -c` does.
    std::optional<int> warning;
    std::optional<int> critical;
};

// Checks, prints and gives the plugin's exit status: 0 OK (or notice), 1 WARNING, 2 CRITICAL
// (expired or not trusted), 3 UNKNOWN (a clock that could not be checked, or a failure of its
// own, said as "TIDEMARK UNKNOWN - ..." on standard output).
int probe(const ProbeRequest& request, Io& io, const Parts& parts);

// The table of `list` (cli.cpp), most urgent first as given.
void print_table(const std::vector<Reading>& readings, Io& io);

}  // namespace tidemark::cli
