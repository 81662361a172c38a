#include "app/cli/probe.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

#include "app/cli/exports.h"
#include "app/cli/status.h"
#include "app/core/hostlist.h"
#include "kit/base/clock.h"
#include "kit/base/text.h"
#include "kit/net/probe.h"

namespace tidemark::cli {

namespace {

namespace fs = std::filesystem;

// A certificate file is a few kilobytes; a bundle of every root there is, under one megabyte.
constexpr std::uintmax_t MAX_CERTIFICATE_FILE = 16U << 20;

// A failure of the command itself, said the way a monitoring plugin says it.
struct Unknown {
    std::string why;
};

std::string read_certificate_file(const std::string& name) {
    const fs::path path(std::u8string(name.begin(), name.end()));
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        throw Unknown{"cannot read \"" + name + "\": it is a folder"};
    }
    const auto size = fs::file_size(path, ec);
    if (!ec && size > MAX_CERTIFICATE_FILE) {
        throw Unknown{"\"" + name + "\" is too large to be a certificate file"};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const std::error_code why(errno, std::generic_category());
        throw Unknown{"cannot read \"" + name + "\": " + why.message()};
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw Unknown{"cannot read \"" + name + "\""};
    }
    return bytes;
}

// The record of a certificate file, shaped as a check stores one: no registration, no trust
// verdict, counted to `now`.
Json file_record(const std::string& name, TimePoint now) {
    const std::string bytes = read_certificate_file(name);
    kit::net::CertificateDetails details;
    try {
        details = kit::net::certificate_from_file(bytes);
    } catch (const std::exception& e) {
        throw Unknown{"\"" + name + "\": " + e.what()};
    }
    Json record{{"host", name},
                {"checked", kit::write_stamp(now)},
                {"ssl", kit::expiry::certificate_clock(details, now)},
                {"domain", {{"state", Level::unknown}, {"error", "not checked"}}},
                {"notified", nullptr},
                {"internal", true},
                {"checked_utc", kit::write_utc_stamp(now)}};
    record["state"] = kit::expiry::overall_level(record["ssl"], record["domain"]);
    return record;
}

}  // namespace

int probe(const ProbeRequest& request, Io& io, const Parts& parts) {
    const auto unknown = [&](const std::string& why) {
        io.out << "TIDEMARK UNKNOWN - " << kit::printable(why) << "\n";
        return 3;
    };
    if (request.warning && request.critical && *request.warning < *request.critical) {
        return unknown("-w " + std::to_string(*request.warning) + " is under -c " +
                       std::to_string(*request.critical) +
                       ": the warning comes first, at as many days or more");
    }
    if (request.targets.empty() && request.files.empty()) {
        return unknown("probe needs a TARGET or --file PATH");
    }
    std::vector<std::string> hosts;
    for (const auto& t : request.targets) {
        std::string host = host_of(t);
        if (host.empty()) {
            return unknown("\"" + t + "\": " + std::string(NOT_A_HOST));
        }
        hosts.push_back(std::move(host));
    }
    try {
        const TimePoint now = parts.clock();
        // An in-memory list of what was probed, so that the record reader reads it as `list`
        // reads the stored one. Nothing of it is ever saved.
        Json db = empty_db();
        for (const auto& name : request.files) {
            db["assets"].push_back({{"host", name}});
            db["state"][name] = file_record(name, now);
        }
        kit::expiry::CheckOptions options;
        options.rdap = parts.rdap;
        options.clock = parts.clock;
        const CheckFn check = [&](std::string_view target, bool want_registration,
                                  const kit::expiry::CheckOptions& with) {
            return parts.check(target, want_registration && !request.no_registration, with);
        };
        for (const auto& host : hosts) {
            const Json entry{{"host", host}};
            db["assets"].push_back(entry);
            db["state"][host] = assess(host, Json(), check, entry, options).record;
        }
        ReadOptions reading;
        reading.now = now;
        std::vector<Reading> readings = read_all(db, reading);
        StatusRequest judging;
        judging.warning = request.warning;
        judging.critical = request.critical;
        judging.unread_is_unknown = true;
        if (request.warning || request.critical) {
            for (Reading& r : readings) {
                judge_on_limits(r, judging);
            }
        }
        std::stable_sort(readings.begin(), readings.end(), more_urgent);
        const PluginAnswer answer = plugin_answer(readings, judging);
        if (request.json) {
            io.out << list_json(readings);
        } else {
            // The plugin's status line first, then the table as its long output.
            // A '|' in the long output would start the perfdata there (a path, an error's text).
            std::ostringstream table;
            Io into{io.in, table, io.err, io.terminal, io.colour};
            print_table(readings, into);
            std::string text = table.str();
            std::replace(text.begin(), text.end(), '|', '/');
            io.out << kit::printable(answer.lines.front()) << "\n" << text;
        }
        io.out << std::flush;
        return answer.status;
    } catch (const Unknown& e) {
        return unknown(e.why);
    } catch (const std::exception& e) {
        return unknown(e.what());
    }
}

}  // namespace tidemark::cli
