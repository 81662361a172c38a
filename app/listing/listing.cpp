#include "app/listing/listing.h"

#include <algorithm>
#include <numeric>

#include "kit/base/clock.h"
#include "kit/base/text.h"
#include "kit/theme/theme.h"

namespace tidemark {

namespace theme = kit::theme;
using kit::lower;
using kit::shorten;

Line clock_line(const ClockReading& clock) {
    // A date the user entered stands in for a clock no check has read.
    if (!clock.entered() && (clock.stored == nullptr || !clock.stored->is_object())) {
        return {"\u2014", theme::INK_3};
    }
    if (clock.never_read() && !clock.entered()) {
        return {failure_text(clock), theme::INK_3};
    }
    if (!clock.days) {
        if (clock.unreachable()) {
            return {"unreachable", theme::INK_3};
        }
        return {clock.error.empty() ? "not known" : clock.error, theme::INK_3};
    }
    const std::string when = shorten(clock.expires, 10);
    const std::string_view ink = theme::colour(clock.level);
    if (*clock.days < 0) {
        return {when + "   EXPIRED", ink};
    }
    return {when + "   " + std::to_string(*clock.days) + " days", ink};
}

Line compact_line(const ClockReading& clock) {
    Line line = clock_line(clock);
    if (clock.unreachable() && clock.days) {
        // The date gives way to the mark: the count is what the column is sorted and read by.
        const auto gap = line.text.find("   ");
        line.text =
            line.text.substr(gap == std::string::npos ? 0 : gap + 3) + " \u00B7 unreachable";
    }
    return line;
}

std::vector<Line> failure_lines(const ClockReading& clock) {
    if (!clock.unreachable()) {
        return {};
    }
    const std::string text = failure_text(clock);
    const auto cut = text.find("; ");
    std::vector<Line> out{{text.substr(0, cut), theme::WARN}};
    if (cut != std::string::npos) {
        out.push_back({text.substr(cut + 2), theme::colour(clock.level)});
    }
    return out;
}

std::optional<Line> trust_line(const CertificateReading& ssl) {
    if (ssl.trusted != false) {
        return std::nullopt;
    }
    if (ssl.trust_accepted) {
        return Line{"not trusted (accepted): " + ssl.trust_error, theme::INK_3};
    }
    return Line{"NOT TRUSTED: " + ssl.trust_error, theme::BAD};
}

std::vector<Line> depth_lines(const CertificateReading& ssl) {
    std::vector<Line> out;
    if (ssl.chain && ssl.chain->days && (!ssl.days || *ssl.chain->days < *ssl.days)) {
        ClockReading chain;
        chain.stored = ssl.stored;
        chain.expires = ssl.chain->expires;
        chain.days = ssl.chain->days;
        chain.level = ssl.level;
        Line line = clock_line(chain);
        line.text = "intermediate " + line.text;
        out.push_back(std::move(line));
    }
    if (!ssl.addresses.empty()) {
        out.push_back(
            {"addresses disagree (" + std::to_string(ssl.addresses.size()) + ")", theme::WARN});
    }
    for (const auto& note : ssl.notes) {
        out.push_back({note, theme::INK_3});
    }
    return out;
}

std::string detail_of(const CertificateReading& ssl) {
    return ssl.issuer;
}

std::string detail_of(const RegistrationReading& domain) {
    return domain.registrar;
}

std::optional<Line> entered_line(const RegistrationReading& domain) {
    if (domain.entered()) {
        return Line{entered_mark(domain), domain.ago ? theme::BAD : theme::INK_3};
    }
    if (!domain.entered_differs.empty()) {
        return Line{domain.entered_differs, theme::WARN};
    }
    return std::nullopt;
}

std::optional<Line> checked_line(const Reading& reading, std::chrono::year_month_day today) {
    const auto date = stamp_date(reading.checked);
    if (!reading.checked_at || !date) {
        return std::nullopt;
    }
    const auto days = (std::chrono::sys_days(today) - std::chrono::sys_days(*date)).count();
    std::string text = days <= 0   ? "checked today"
                       : days == 1 ? "checked 1 day ago"
                                   : "checked " + std::to_string(days) + " days ago";
    return Line{std::move(text), reading.stale ? theme::WARN : theme::INK_3};
}

Line last_check_line(const Json& db, const ReadOptions& options,
                     const std::optional<LastPass>& pass) {
    const Json& last = field(db, "last_run");
    const auto at = pass ? last_run_at(last, pass->finished, Json(pass->finished_utc))
                         : last_run_at(last, {}, Json());
    if (!at) {
        return {"Last check: never", theme::WARN};
    }
    const auto age = std::chrono::floor<std::chrono::seconds>(
        std::chrono::floor<std::chrono::microseconds>(options.now) - *at);
    return {"Last check: " + last.get<std::string>().substr(0, 16),
            age > options.stale_after ? theme::WARN : theme::INK_3};
}

// ---- order, filter and counts ------------------------------------------------------------------

std::string_view sort_label(Sort sort) {
    switch (sort) {
        case Sort::urgency:
            return "Most urgent first";
        case Sort::name:
            return "Name";
        case Sort::list:
            break;
    }
    return "List order";
}

std::string_view sort_key(Sort sort) {
    switch (sort) {
        case Sort::urgency:
            return "urgency";
        case Sort::name:
            return "name";
        case Sort::list:
            break;
    }
    return "list";
}

Sort sort_from_key(std::string_view key) {
    for (const Sort s : SORTS) {
        if (sort_key(s) == key) {
            return s;
        }
    }
    return Sort::list;
}

std::vector<Entry> entries_of(const std::vector<Reading>& readings,
                              const std::vector<SameHost>& same) {
    std::vector<std::size_t> urgent(readings.size());
    std::iota(urgent.begin(), urgent.end(), std::size_t{0});
    std::stable_sort(urgent.begin(), urgent.end(), [&](std::size_t a, std::size_t b) {
        return more_urgent(readings[a], readings[b]);
    });
    std::vector<Entry> out(readings.size());
    for (std::size_t i = 0; i < readings.size(); ++i) {
        const Reading& r = readings[i];
        Entry& e = out[i];
        e.place = i;
        e.host = r.host;
        e.verdict = r.verdict;
        e.haystack = lower(r.host + '\n' + r.ssl.issuer + '\n' + r.domain.registrar);
    }
    for (std::size_t at = 0; at < urgent.size(); ++at) {
        out[urgent[at]].urgency = at;
    }
    out.reserve(readings.size() + same.size());
    for (const SameHost& later : same) {
        Entry e;
        e.place = e.urgency = out.size();
        e.host = later.host;
        e.haystack = lower(later.host + '\n' + later.same_as);
        e.same_as = later.same_as;
        out.push_back(std::move(e));
    }
    return out;
}

std::string needle_of(std::string_view filter) {
    std::string n = lower(filter);
    const auto first = n.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    n.erase(0, first);
    n.erase(n.find_last_not_of(" \t\r\n") + 1);
    return n;
}

bool passes(const Entry& entry, std::string_view needle, const std::set<std::string>& levels) {
    if (!levels.empty() && (!entry.same_as.empty() ||
                            levels.count(std::string(kit::expiry::word(entry.verdict))) == 0)) {
        return false;
    }
    return needle.empty() || entry.haystack.find(needle) != std::string::npos;
}

bool goes_before(const Entry& a, const Entry& b, Sort sort) {
    // A later spelling is a footnote to the list, not a host to rank: it keeps to the end.
    if (a.same_as.empty() != b.same_as.empty()) {
        return a.same_as.empty();
    }
    switch (sort) {
        case Sort::urgency:
            return a.urgency < b.urgency;
        case Sort::name:
            return a.host != b.host ? a.host < b.host : a.place < b.place;
        case Sort::list:
            break;
    }
    return a.place < b.place;
}

std::vector<std::size_t> arrange(const std::vector<Entry>& entries, Sort sort,
                                 std::string_view needle, const std::set<std::string>& levels) {
    std::vector<std::size_t> shown;
    shown.reserve(entries.size());
    for (const Entry& e : entries) {
        if (passes(e, needle, levels)) {
            shown.push_back(e.place);
        }
    }
    std::sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) {
        return goes_before(entries[a], entries[b], sort);
    });
    return shown;
}

kit::expiry::LevelCounts count_levels(const std::vector<Entry>& entries) {
    kit::expiry::LevelCounts counts{};
    for (const Entry& e : entries) {
        if (!e.same_as.empty()) {
            continue;
        }
        counts[kit::expiry::place(e.verdict)] += 1;
    }
    return counts;
}

std::string count_text(std::size_t count, std::string_view level) {
    return std::to_string(count) + " " + std::string(level);
}

}  // namespace tidemark
