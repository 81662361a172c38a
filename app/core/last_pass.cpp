#include "app/core/last_pass.h"

#include "app/core/record.h"
#include "kit/store/store.h"

namespace tidemark {

namespace {

Json alert_json(const Alert& a, bool shown) {
    return Json{{"severity", a.severity},
                {"host", a.host},
                {"message", a.message},
                {"shown", shown},
                {"key", a.key}};
}

// What a hand-edited or foreign file holds as the finishing stamp; empty when none.
std::string finished_of(const Json& doc) {
    return text_field(doc, "finished");
}

// Whether the record `doc` holds is of a pass that finished after `fresh`'s. Two records with UTC
// stamps are ordered by them; one without is of a file written before they were kept, its stamp
// local, and its text compares as it always did.
bool later(const Json& doc, const Json& fresh) {
    const auto theirs = utc_stamp(field(doc, "finished_utc"));
    const auto ours = utc_stamp(field(fresh, "finished_utc"));
    if (theirs && ours) {
        return *theirs > *ours;
    }
    return finished_of(doc) > finished_of(fresh);
}

}  // namespace

std::optional<Instant> last_run_at(const Json& last_run, std::string_view finished,
                                   const Json& finished_utc) {
    const auto local = local_stamp(last_run);
    if (!local || last_run.get_ref<const std::string&>() != finished) {
        return local;
    }
    // The local stamp names another instant once the zone has moved since the pass.
    const auto utc = utc_stamp(finished_utc);
    return utc ? utc : local;
}

std::filesystem::path last_pass_path() {
    return db_path().parent_path() / "last-pass.json";
}

std::optional<LastPass> load_last_pass(const std::filesystem::path& path) {
    Json doc;
    try {
        doc = kit::read_json(path, Json()).data;
    } catch (const std::exception&) {
        return std::nullopt;  // a broken record of the last pass is no record
    }
    if (!doc.is_object()) {
        return std::nullopt;
    }
    LastPass out;
    out.finished = finished_of(doc);
    if (const Json& took = field(doc, "duration_seconds"); took.is_number()) {
        out.duration_seconds = took.get<double>();
    }
    out.finished_utc = text_field(doc, "finished_utc");
    const Json& alerts = field(doc, "alerts");
    if (!alerts.is_array()) {
        return out;
    }
    for (const Json& a : alerts) {
        const Json& shown = field(a, "shown");
        if (!a.is_object()) {
            continue;
        }
        out.alerts.push_back({{text_field(a, "severity"), text_field(a, "host"),
                               text_field(a, "message"), text_field(a, "key")},
                              shown.is_boolean() && shown.get<bool>()});
    }
    return out;
}

void record_pass(const std::string& finished, const std::vector<Alert>& alerts,
                 const std::filesystem::path& path, std::optional<double> duration_seconds,
                 const std::string& finished_utc) {
    Json list = Json::array();
    for (const Alert& a : alerts) {
        list.push_back(alert_json(a, false));
    }
    Json fresh{{"finished", finished}, {"alerts", std::move(list)}};
    if (duration_seconds) {
        fresh["duration_seconds"] = *duration_seconds;
    }
    if (!finished_utc.empty()) {
        fresh["finished_utc"] = finished_utc;
    }
    try {
        kit::update_json(path, [&](Json& doc) {
            if (!doc.is_object() || !later(doc, fresh)) {
                doc = std::move(fresh);
            }
        });
    } catch (const kit::ParseError&) {
        // Not JSON (a hand edit, a foreign file): this file is ours to replace.
        kit::save_json(path, fresh);
    }
}

void mark_shown(const std::string& finished, const std::filesystem::path& path) {
    kit::update_json(path, [&](Json& doc) {
        if (!doc.is_object() || finished_of(doc) != finished) {
            return;
        }
        Json& alerts = doc["alerts"];
        if (!alerts.is_array()) {
            return;
        }
        for (Json& a : alerts) {
            if (a.is_object()) {
                a["shown"] = true;
            }
        }
    });
}

}  // namespace tidemark
