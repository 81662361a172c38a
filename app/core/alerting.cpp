#include "app/core/alerting.h"

#include <charconv>

#include "kit/base/text.h"

namespace tidemark {

namespace {

using kit::Json;

// What may stand around a step or a clock's name; a line end is no part of a setting.
inline constexpr std::string_view BLANKS = " \t";

std::string steps_rule(std::string_view clock) {
    const std::string c(clock);
    return "The thresholds of " + c + " are three whole numbers of days, each smaller than the " +
           "one before and at most " + std::to_string(MAX_STEP) + ", such as " + c +
           (c == "domain" ? "=90,30,7" : "=60,30,7") + " (a 0 at the end drops a step), or " + c +
           "=default.";
}

std::optional<kit::expiry::Ladder> read_steps(std::string_view text) {
    kit::expiry::Ladder steps{};
    std::size_t n = 0;
    while (true) {
        const auto comma = text.find(',');
        const auto piece = kit::trim(text.substr(0, comma), BLANKS);
        int value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() ||
            n == steps.size()) {
            return std::nullopt;
        }
        steps[n++] = value;
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
    }
    if (n != steps.size() || !is_ladder(steps)) {
        return std::nullopt;
    }
    return steps;
}

const Json& none() {
    static const Json value;
    return value;
}

Json* record_of(Json& db, const std::string& host) {
    if (!db.is_object() || !db.contains("state") || !db["state"].is_object()) {
        return nullptr;
    }
    auto& state = db["state"];
    const auto it = state.find(host);
    return it != state.end() && it->is_object() ? &*it : nullptr;
}

Json* entry_of(Json& db, const std::string& host) {
    if (!db.is_object() || !db.contains("assets") || !db["assets"].is_array()) {
        return nullptr;
    }
    for (Json& entry : db["assets"]) {
        if (entry.is_object() && field(entry, "host") == host) {
            return &entry;
        }
    }
    return nullptr;
}

bool is_set(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

std::vector<Which> asked(std::optional<Which> which) {
    if (which) {
        return {*which};
    }
    return {Which::certificate, Which::registration};
}

// "the certificate", "the registration", "the certificate and the registration"
std::string named(const std::vector<Which>& clocks) {
    std::string out;
    for (const Which w : clocks) {
        out += (out.empty() ? "the " : " and the ") + std::string(clock_word(w));
    }
    return out;
}

std::string capital(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

}  // namespace

const char* clock_key(Which which) {
    return which == Which::certificate ? "ssl" : "domain";
}

const char* clock_word(Which which) {
    return which == Which::certificate ? "certificate" : "registration";
}

std::optional<LadderSetting> parse_ladder(std::string_view text, std::string* why) {
    const auto fail = [&](std::string reason) -> std::optional<LadderSetting> {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return std::nullopt;
    };
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return fail("Thresholds are written as ssl=60,30,7 or domain=90,30,7, not \"" +
                    std::string(text) + "\".");
    }
    const auto clock = kit::trim(text.substr(0, equals), BLANKS);
    const auto value = kit::trim(text.substr(equals + 1), BLANKS);
    if (clock != "ssl" && clock != "domain") {
        return fail(
            "Thresholds are for ssl (the certificate) or domain (the registration), not \"" +
            std::string(clock) + "\".");
    }
    LadderSetting setting{std::string(clock), std::nullopt};
    if (value == "default") {
        return setting;
    }
    setting.steps = read_steps(value);
    if (!setting.steps) {
        return fail(steps_rule(clock));
    }
    return setting;
}

std::string ladder_text(const kit::expiry::Ladder& steps) {
    return std::to_string(steps[0]) + "," + std::to_string(steps[1]) + "," +
           std::to_string(steps[2]);
}

std::string ladders_text(const Json& entry) {
    std::string out;
    for (const char* clock : {"ssl", "domain"}) {
        const auto own = host_ladder(entry, clock);
        out += (out.empty() ? "" : " ") + std::string(clock) + "=" +
               (own ? ladder_text(*own) : std::string("default"));
    }
    return out;
}

void set_ladders(Json& entry, const std::vector<LadderSetting>& settings) {
    if (!entry.is_object()) {
        return;
    }
    for (const auto& s : settings) {
        if (s.steps) {
            // A hand edit may have left something else there.
            if (!entry.contains("thresholds") || !entry["thresholds"].is_object()) {
                entry["thresholds"] = Json::object();
            }
            entry["thresholds"][s.clock] = Json(*s.steps);
        } else if (entry.contains("thresholds") && entry["thresholds"].is_object()) {
            entry["thresholds"].erase(s.clock);
        }
    }
    if (entry.contains("thresholds") && entry["thresholds"].is_object() &&
        entry["thresholds"].empty()) {
        entry.erase("thresholds");
    }
}

int short_lived_hosts(const Json& db) {
    int n = 0;
    for (const Reading& r : read_all(db)) {
        n += r.ssl.lifetime_days && *r.ssl.lifetime_days < SHORT_LIFETIME ? 1 : 0;
    }
    return n;
}

std::string short_lived_text(int hosts) {
    return std::to_string(hosts) + " host(s) have certificates shorter than " +
           std::to_string(SHORT_LIFETIME) +
           " days; a weekly check can miss their renewal. Check daily?";
}

std::vector<std::string> quiet_keys(std::string_view clock_key) {
    const std::string k(clock_key);
    std::vector<std::string> keys;
    keys.reserve(kit::expiry::THRESHOLDS.size() + 3);
    for (const int step : kit::expiry::THRESHOLDS) {
        keys.push_back(k + ":" + std::to_string(step));
    }
    keys.push_back(k + ":expired");
    // A clock that cannot be checked, or a domain the registry no longer has, is quieted like
    // its steps.
    if (k == "ssl") {
        keys.push_back("ssl:renewal");
        keys.push_back("ssl:unreachable");
    } else if (k == "domain") {
        keys.push_back("domain:unanswered");
        keys.push_back("domain:gone");
    }
    return keys;
}

bool has_alerted(const Json& notified, std::string_view clock_key) {
    std::vector<std::string> keys = quiet_keys(clock_key);
    if (clock_key == "ssl") {
        keys.emplace_back(TRUST_KEY);
    }
    for (const auto& key : keys) {
        const Json& value = field(notified, key);
        if (is_set(value) && !is_acknowledgement(value)) {
            return true;
        }
    }
    return false;
}

bool can_acknowledge(const Json& notified, std::string_view clock_key) {
    if (!has_alerted(notified, clock_key)) {
        return false;
    }
    for (const auto& key : quiet_keys(clock_key)) {
        if (!is_set(field(notified, key))) {
            return true;
        }
    }
    return false;
}

std::optional<Which> clock_of(const Alert& alert) {
    const std::string_view m = alert.message;
    if (m.starts_with("TLS certificate expire") || m.starts_with("Renewal of ")) {
        return Which::certificate;
    }
    if (m.starts_with("Domain registration expire")) {
        return Which::registration;
    }
    return std::nullopt;
}

AckOutcome acknowledge(Json& db, const std::string& host, std::optional<Which> which,
                       const std::string& stamp) {
    Json* record = record_of(db, host);
    if (record == nullptr) {
        return {false, true, host + " has not been checked yet: nothing to acknowledge."};
    }
    if (!record->contains("notified") || !(*record)["notified"].is_object()) {
        (*record)["notified"] = Json::object();
    }
    Json& notified = (*record)["notified"];
    std::vector<Which> alerted;
    for (const Which w : asked(which)) {
        if (has_alerted(notified, clock_key(w))) {
            alerted.push_back(w);
        }
    }
    if (alerted.empty()) {
        return {false, true,
                which ? capital(named({*which})) + " of " + host +
                            " has not alerted: nothing to acknowledge."
                      : "Nothing has alerted for " + host + ": nothing to acknowledge."};
    }
    std::vector<Which> quieted;
    for (const Which w : alerted) {
        bool any = false;
        for (const auto& key : quiet_keys(clock_key(w))) {
            if (!is_set(field(notified, key))) {
                notified[key] = std::string(ACK) + stamp;
                any = true;
            }
        }
        if (any) {
            quieted.push_back(w);
        }
    }
    if (quieted.empty()) {
        return {false, true,
                "Nothing is left to acknowledge for " + named(alerted) + " of " + host + "."};
    }
    const bool both = quieted.size() > 1;
    return {true, false,
            "Acknowledged " + named(quieted) + " of " + host + ": nothing more is said about " +
                (both ? "them until they are" : "it until it is") + " renewed."};
}

AckOutcome unacknowledge(Json& db, const std::string& host, std::optional<Which> which) {
    Json* record = record_of(db, host);
    const Json& notified = record != nullptr ? field(*record, "notified") : none();
    std::vector<Which> undone;
    if (notified.is_object()) {
        Json& keys = (*record)["notified"];
        for (const Which w : asked(which)) {
            const std::string prefix = std::string(clock_key(w)) + ":";
            std::vector<std::string> gone;
            for (const auto& [key, value] : keys.items()) {
                if (key.starts_with(prefix) && is_acknowledgement(value)) {
                    gone.push_back(key);
                }
            }
            for (const auto& key : gone) {
                keys.erase(key);
            }
            if (!gone.empty()) {
                undone.push_back(w);
            }
        }
    }
    if (undone.empty()) {
        return {false, false,
                which ? capital(named({*which})) + " of " + host + " is not acknowledged."
                      : "Nothing of " + host + " is acknowledged."};
    }
    return {true, false, "Took back the acknowledgement of " + named(undone) + " of " + host + "."};
}

AckOutcome accept_certificate(Json& db, const std::string& host) {
    Json* entry = entry_of(db, host);
    const Json* record = record_of(db, host);
    if (entry == nullptr || record == nullptr) {
        return {false, true, host + " has not been checked yet: no certificate to accept."};
    }
    const std::string fingerprint = read(host, *record, *entry).ssl.fingerprint;
    if (fingerprint.empty()) {
        return {false, true,
                "No certificate of " + host + " is known by its fingerprint: check it again, " +
                    "then accept it."};
    }
    if (text_field(*entry, "trusted_fingerprint") == fingerprint) {
        return {false, true, "The certificate of " + host + " is accepted already."};
    }
    // Erased first, so the member ends the entry whatever a hand edit left there.
    entry->erase("trusted_fingerprint");
    (*entry)["trusted_fingerprint"] = fingerprint;
    return {true, false,
            "Accepted the certificate of " + host + " (SHA-256 " + fingerprint +
                "): while it is served, it is not counted as untrusted."};
}

AckOutcome unaccept_certificate(Json& db, const std::string& host) {
    Json* entry = entry_of(db, host);
    if (entry == nullptr || !entry->contains("trusted_fingerprint")) {
        return {false, false, "No certificate of " + host + " is accepted."};
    }
    entry->erase("trusted_fingerprint");
    return {true, false, "Took back the acceptance of the certificate of " + host + "."};
}

}  // namespace tidemark
