#pragma once
// What the user tells Tidemark about a host's alerts: ladders of its own, typed as
// "ssl=60,30,7" or "domain=90,30,7" and kept in the asset entry's `thresholds`, and
// acknowledgements ("I know, I'm on it"), which quiet what is left of a clock's ladder until the
// clock is renewed. The window and the command line both go through here, inside the watch
// unit's `update`, so the pass's three-way merge of `notified` keeps what they change.
//
// Qt-free.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/record.h"
#include "app/core/watch.h"
#include "kit/base/json.h"
#include "kit/expiry/expiry.h"

namespace tidemark {

// The two clocks as the user names them ("certificate", "registration").
enum class Which { certificate, registration };

// "ssl" or "domain": the clock's key in records and notification keys.
const char* clock_key(Which which);
// "certificate" or "registration".
const char* clock_word(Which which);

// ---- ladders ------------------------------------------------------------------------------

// One clock's ladder as the user set it: its steps, or none to go back to the standard ladder
// (and, for a certificate, the ladder of its lifetime).
struct LadderSetting {
    std::string clock;  // "ssl" or "domain"
    std::optional<kit::expiry::Ladder> steps;
};

// "ssl=60,30,7", "domain=90,30,7" or "ssl=default"; blanks around the parts are allowed. None,
// with the reason in `why`, for anything else, including steps that are not a ladder
// (is_ladder).
std::optional<LadderSetting> parse_ladder(std::string_view text, std::string* why);

// Steps as they are typed: "60,30,7".
std::string ladder_text(const kit::expiry::Ladder& steps);

// A host's ladders as `tidemark set` takes them: "ssl=60,30,7 domain=default".
std::string ladders_text(const kit::Json& entry);

// Applies settings to an asset entry: `thresholds` is made at the end of the entry when it is
// first needed, and removed when no clock has a ladder of its own left.
void set_ladders(kit::Json& entry, const std::vector<LadderSetting>& settings);

// ---- short-lived certificates ---------------------------------------------------------------

// A certificate that lives less than this can be renewed between two weekly checks.
inline constexpr int SHORT_LIFETIME = 30;

// The watched hosts whose certificate lives less than SHORT_LIFETIME days.
int short_lived_hosts(const kit::Json& db);

// "%d host(s) have certificates shorter than 30 days; a weekly check can miss their renewal.
// Check daily?"
std::string short_lived_text(int hosts);

// ---- acknowledgements ---------------------------------------------------------------------

// The keys that acknowledging a clock sets: its three steps and its expiry, and for the
// certificate a stuck renewal too ("ssl:30", "ssl:14", "ssl:3", "ssl:expired", "ssl:renewal").
std::vector<std::string> quiet_keys(std::string_view clock_key);

// The key of a certificate's trust loss. A clock that raised only that has alerted too, though
// acknowledging the clock leaves it be: `ack HOST trust` is what accepts a certificate.
inline constexpr std::string_view TRUST_KEY = "ssl:trust";

// Whether a check has raised one of those keys or, for the certificate, TRUST_KEY (an
// acknowledgement does not count).
bool has_alerted(const kit::Json& notified, std::string_view clock_key);

// Whether acknowledging the clock would quiet something: it has alerted and one of its keys is
// not set yet.
bool can_acknowledge(const kit::Json& notified, std::string_view clock_key);

// The clock an alert of the pass speaks of, when acknowledging that clock quiets it: the steps,
// the expiry and a stuck renewal of the certificate, the steps and the expiry of the
// registration. None for the other alerts (trust, intermediates, addresses, registry statuses).
std::optional<Which> clock_of(const Alert& alert);

// What an acknowledgement or its undoing did to a watch database, in a sentence for the user.
struct AckOutcome {
    bool changed = false;  // the database was changed: write it
    bool refused = false;  // nothing could be done as asked
    std::string message;
};

// Acknowledges the clocks of the listed host `host` in `db` (call it inside `update`): `which`,
// or every clock that has alerted when none is given. Every one of the clock's keys that is not
// set yet takes "ack " and `stamp` (the local time, as `checked` is written), so nothing more
// fires until the clock is renewed, when the renewal reset removes them with the others. A clock
// that has not alerted is refused, and so is one with nothing left to acknowledge.
AckOutcome acknowledge(kit::Json& db, const std::string& host, std::optional<Which> which,
                       const std::string& stamp);

// Removes exactly the keys of `which` (or of both clocks) that hold an acknowledgement.
AckOutcome unacknowledge(kit::Json& db, const std::string& host, std::optional<Which> which);

// Accepts the certificate the last check of `host` read (its `fingerprint`, from `last_good`
// when that check failed): the asset entry ends with `trusted_fingerprint`, so while that very
// certificate is served its trust loss no longer raises the host's level. A host never checked,
// a check that read no fingerprint, and a certificate accepted already are refused.
AckOutcome accept_certificate(kit::Json& db, const std::string& host);

// Removes the entry's `trusted_fingerprint`.
AckOutcome unaccept_certificate(kit::Json& db, const std::string& host);

}  // namespace tidemark
