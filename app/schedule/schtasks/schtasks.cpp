#include "app/schedule/schtasks/schtasks.h"

namespace tidemark {

namespace {

std::u16string name() {
    const std::string_view ascii = TASK_NAME;
    return {ascii.begin(), ascii.end()};
}

}  // namespace

std::u16string task_command(std::u16string_view exe_path) {
    return u"\"" + std::u16string(exe_path) + u"\" --check";
}

std::vector<std::u16string> schtasks_query_args() {
    return {u"/Query", u"/TN", name()};
}

std::vector<std::u16string> schtasks_create_args(std::u16string_view exe_path, Cadence cadence) {
    if (cadence == Cadence::daily) {
        return {u"/Create", u"/F",    u"/TN", name(),  u"/TR", task_command(exe_path),
                u"/SC",     u"DAILY", u"/ST", u"09:00"};
    }
    return {u"/Create", u"/F",     u"/TN", name(), u"/TR", task_command(exe_path),
            u"/SC",     u"WEEKLY", u"/D",  u"MON", u"/ST", u"09:00"};
}

std::vector<std::u16string> schtasks_query_xml_args() {
    return {u"/Query", u"/TN", name(), u"/XML"};
}

Cadence cadence_of_task(std::string_view xml) {
    // Read without decoding: the element name in UTF-16 has a zero byte beside each letter.
    std::string letters;
    letters.reserve(xml.size());
    for (const char c : xml) {
        if (c != '\0') {
            letters += c;
        }
    }
    // By the element's name alone, written <X> or <X />: neither name begins the name of another
    // trigger (ScheduleByMonth, ScheduleByMonthDayOfWeek).
    if (letters.find("<ScheduleByDay") != std::string::npos) {
        return Cadence::daily;
    }
    return letters.find("<ScheduleByWeek") != std::string::npos ? Cadence::weekly
                                                                : Cadence::unknown;
}

std::vector<std::u16string> schtasks_delete_args() {
    return {u"/Delete", u"/F", u"/TN", name()};
}

std::vector<std::u16string> start_when_available_args() {
    // The name in single quotes: PowerShell expands nothing inside them.
    return {u"-NoProfile",
            u"-NonInteractive",
            u"-ExecutionPolicy",
            u"Bypass",
            u"-Command",
            u"$t = Get-ScheduledTask -TaskName '" + name() +
                u"' -ErrorAction Stop; "
                u"$t.Settings.StartWhenAvailable = $true; "
                u"Set-ScheduledTask -InputObject $t | Out-Null"};
}

}  // namespace tidemark
