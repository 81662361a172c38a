#pragma once
// Expiry checking: the level words and day counts, one host's check with its certificate and
// registration clocks, and the RDAP registration lookup behind the registration clock.
//
// This header is the contract other units code against; the RDAP settings and the names below
// the line may still be refined by the unit's own work.

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.h"

namespace kit::expiry {

// The alert lines, largest first.
inline constexpr std::array<int, 3> THRESHOLDS{30, 14, 3};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A day count (or none) to its level word.
std::string level(std::optional<int> days);

// Whole days from `now` until the instant a date text names (ISO 8601, date alone or date and
// time); none for null, empty or unreadable text.
std::optional<int> _days_until(const Json& value, std::chrono::system_clock::time_point now);

// One host's check result (both forms), as stored in the watch database.
Json check(std::string_view target, bool want_registration = true);

// ------------------------------------------------------------------------------------------------

// registration(domain): registration details, the unsupported marker {"unsupported": true},
// or none when the registry did not answer.
std::optional<Json> registration(const std::string& domain);

}  // namespace kit::expiry
