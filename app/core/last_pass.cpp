#include "app/core/last_pass.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "app/core/record.h"
#include "kit/store/store.h"

namespace tidemark {

namespace {

inline constexpr std::array<std::string_view, 4> DELIVERY_WORDS{"unsaved", "due", "retry", "done"};

std::string_view word(Delivery d) {
    return DELIVERY_WORDS[static_cast<std::size_t>(d)];
}

// What a file holds; anything else, or nothing (a file from before the member), is done: an
// alert nobody knows to be owed is never shown a second time.
Delivery delivery_of(const Json& alert) {
    const std::string text = text_field(alert, "delivery");
    for (std::size_t i = 0; i < DELIVERY_WORDS.size(); ++i) {
        if (text == DELIVERY_WORDS[i]) {
            return static_cast<Delivery>(i);
        }
    }
    return Delivery::done;
}

Json alert_json(const Alert& a, bool shown, Delivery delivery) {
    return Json{{"severity", a.severity}, {"host", a.host}, {"message", a.message},
                {"shown", shown},         {"key", a.key},   {"delivery", word(delivery)}};
}

Alert alert_of(const Json& a) {
    return {text_field(a, "severity"), text_field(a, "host"), text_field(a, "message"),
            text_field(a, "key")};
}

// What a hand-edited or foreign file holds as the finishing stamp; empty when none.
std::string finished_of(const Json& doc) {
    return text_field(doc, "finished");
}

// Whether `a` is of a pass that finished after `b`'s. Two records with UTC stamps are ordered by
// them; one without is of a file written before they were kept, its stamp local, and its text
// compares as it always did.
bool later(const LastPass& a, const LastPass& b) {
    const auto theirs = utc_stamp(Json(a.finished_utc));
    const auto ours = utc_stamp(Json(b.finished_utc));
    if (theirs && ours) {
        return *theirs > *ours;
    }
    return a.finished > b.finished;
}

// The record a document holds; none when it is not one (an entry of the wrong shape is left out).
std::optional<LastPass> pass_of(const Json& doc) {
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
        out.alerts.push_back(
            {alert_of(a), shown.is_boolean() && shown.get<bool>(), delivery_of(a)});
    }
    return out;
}

Json json_of(const LastPass& pass) {
    Json list = Json::array();
    for (const PassAlert& a : pass.alerts) {
        list.push_back(alert_json(a.alert, a.shown, a.delivery));
    }
    Json doc{{"finished", pass.finished}, {"alerts", std::move(list)}};
    if (pass.duration_seconds) {
        doc["duration_seconds"] = *pass.duration_seconds;
    }
    if (!pass.finished_utc.empty()) {
        doc["finished_utc"] = pass.finished_utc;
    }
    return doc;
}

// Runs `change` on each alert object of the record of the pass that finished at `finished`;
// nothing when a later pass (or none) is recorded.
void each_alert(const std::string& finished, const std::filesystem::path& path,
                const std::function<void(Json& alerts)>& change) {
    kit::update_json(path, [&](Json& doc) {
        if (!doc.is_object() || finished_of(doc) != finished) {
            return;
        }
        Json& alerts = doc["alerts"];
        if (alerts.is_array()) {
            change(alerts);
        }
    });
}

bool owed(Delivery d) {
    return d == Delivery::due || d == Delivery::retry;
}

// A pass sets an alert's key to its host's check stamp as it raises it, and only when the key
// was not set: the data file holds that pair exactly when the pass's write happened.
bool saved_in(const Json& db, const Alert& a) {
    const Json& record = field(field(db, "state"), a.host);
    const std::string stamp = text_field(field(record, "notified"), a.key);
    return !stamp.empty() && stamp == text_field(record, "checked");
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
    return pass_of(doc);
}

std::optional<LastPass> record_pass(const LastPass& pass, const Json& db,
                                    const std::filesystem::path& path) {
    std::optional<LastPass> replaced;
    try {
        kit::update_json(path, [&](Json& doc) {
            replaced = pass_of(doc);
            if (replaced && later(*replaced, pass)) {
                return;
            }
            LastPass fresh = pass;
            if (replaced) {
                // In the same step as the reading: a showing that takes them meanwhile waits.
                auto owed = owed_alerts(*replaced, db);
                fresh.alerts.insert(fresh.alerts.begin(), owed.begin(), owed.end());
            }
            doc = json_of(fresh);
        });
    } catch (const kit::ParseError&) {
        // Not JSON (a hand edit, a foreign file): this file is ours to replace.
        kit::save_json(path, json_of(pass));
    }
    return replaced;
}

void record_pass(const LastPass& pass, const std::filesystem::path& path) {
    try {
        kit::update_json(path, [&](Json& doc) {
            const auto there = pass_of(doc);
            if (!there || !later(*there, pass)) {
                doc = json_of(pass);
            }
        });
    } catch (const kit::ParseError&) {
        kit::save_json(path, json_of(pass));
    }
}

void record_pass(const std::string& finished, const std::vector<Alert>& alerts,
                 const std::filesystem::path& path, std::optional<double> duration_seconds,
                 const std::string& finished_utc) {
    LastPass pass{finished, {}, duration_seconds, finished_utc};
    for (const Alert& a : alerts) {
        pass.alerts.push_back({a, false, Delivery::done});
    }
    record_pass(pass, path);
}

void mark_shown(const std::string& finished, const std::filesystem::path& path) {
    each_alert(finished, path, [](Json& alerts) {
        for (Json& a : alerts) {
            if (a.is_object()) {
                a["shown"] = true;
            }
        }
    });
}

std::vector<PassAlert> owed_alerts(const LastPass& last, const Json& db) {
    std::vector<PassAlert> out;
    for (const PassAlert& a : last.alerts) {
        if (owed(a.delivery)) {
            out.push_back(a);
        } else if (a.delivery == Delivery::unsaved && saved_in(db, a.alert)) {
            out.push_back({a.alert, a.shown, Delivery::due});
        }
    }
    return out;
}

void commit_pass(const std::string& finished, const std::vector<Alert>& kept,
                 std::optional<double> duration_seconds, const std::filesystem::path& path) {
    kit::update_json(path, [&](Json& doc) {
        if (!doc.is_object() || finished_of(doc) != finished) {
            return;
        }
        if (duration_seconds && doc.contains("duration_seconds")) {
            doc["duration_seconds"] = *duration_seconds;
        }
        Json& alerts = doc["alerts"];
        if (!alerts.is_array()) {
            return;
        }
        Json out = Json::array();
        for (Json& a : alerts) {
            if (a.is_object() && delivery_of(a) == Delivery::unsaved) {
                if (std::find(kept.begin(), kept.end(), alert_of(a)) == kept.end()) {
                    continue;
                }
                a["delivery"] = word(Delivery::due);
            }
            out.push_back(std::move(a));
        }
        alerts = std::move(out);
    });
}

void abandon_pass(const std::string& finished, const std::optional<LastPass>& before,
                  const std::filesystem::path& path) {
    kit::update_json(path, [&](Json& doc) {
        if (!doc.is_object() || finished_of(doc) != finished) {
            return;
        }
        if (Json& alerts = doc["alerts"]; alerts.is_array()) {
            Json out = Json::array();
            for (Json& a : alerts) {
                if (!a.is_object() || delivery_of(a) != Delivery::unsaved) {
                    out.push_back(std::move(a));
                }
            }
            alerts = std::move(out);
        }
        doc["finished"] = before ? before->finished : std::string();
        doc.erase("duration_seconds");
        doc.erase("finished_utc");
        if (before && before->duration_seconds) {
            doc["duration_seconds"] = *before->duration_seconds;
        }
        if (before && !before->finished_utc.empty()) {
            doc["finished_utc"] = before->finished_utc;
        }
    });
}

std::optional<LastPass> claim_owed(const Json& db, const std::filesystem::path& path) {
    // Usually nothing is owed: then the file is not written (nor made, when there is none).
    const auto last = load_last_pass(path);
    if (!last || std::none_of(last->alerts.begin(), last->alerts.end(),
                              [](const PassAlert& a) { return a.delivery != Delivery::done; })) {
        return last ? std::make_optional(
                          LastPass{last->finished, {}, std::nullopt, last->finished_utc})
                    : last;
    }
    std::optional<LastPass> claimed;
    kit::update_json(path, [&](Json& doc) {
        if (!doc.is_object()) {
            return;
        }
        claimed = LastPass{finished_of(doc), {}, std::nullopt, text_field(doc, "finished_utc")};
        Json& alerts = doc["alerts"];
        if (!alerts.is_array()) {
            return;
        }
        for (Json& a : alerts) {
            if (!a.is_object()) {
                continue;
            }
            Delivery d = delivery_of(a);
            if (d == Delivery::unsaved) {
                // Its pass may still be writing the file, or be gone before it did: either way
                // what becomes of them is for that pass or the next to say.
                if (!saved_in(db, alert_of(a))) {
                    continue;
                }
                d = Delivery::due;
            }
            if (owed(d)) {
                claimed->alerts.push_back({alert_of(a), false, d});
                a["delivery"] = word(Delivery::done);
            }
        }
    });
    return claimed;
}

void settle_claim(const LastPass& claimed, bool shown, const std::filesystem::path& path) {
    std::vector<Alert> again;
    std::vector<Alert> all;
    for (const PassAlert& a : claimed.alerts) {
        all.push_back(a.alert);
        if (a.delivery == Delivery::due) {
            again.push_back(a.alert);
        }
    }
    const auto among = [](const std::vector<Alert>& list, const Alert& a) {
        return std::find(list.begin(), list.end(), a) != list.end();
    };
    each_alert(claimed.finished, path, [&](Json& alerts) {
        for (Json& a : alerts) {
            if (!a.is_object() || delivery_of(a) != Delivery::done || field(a, "shown") == true) {
                continue;
            }
            if (shown && among(all, alert_of(a))) {
                a["shown"] = true;
            } else if (!shown && among(again, alert_of(a))) {
                a["delivery"] = word(Delivery::retry);
            }
        }
    });
}

}  // namespace tidemark
