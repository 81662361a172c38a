#pragma once
// The weekly task's commands for the Windows Task Scheduler (schtasks, and the PowerShell call
// that sets what schtasks cannot), as argument lists. UTF-16, the form Windows keeps command
// lines in, and no toolkit, so the Windows build can test them whole.

#include <string>
#include <string_view>
#include <vector>

#include "kit/settings.h"

namespace tidemark {

inline constexpr const char* TASK_NAME = kit::settings::FULL_NAME;

// How often the unattended check runs: weekly on Mondays at 09:00, daily at 09:00, or not at all;
// unknown when the scheduler answered in a form that cannot be read. The values cross the desktop
// module's boundary as numbers, so a new one goes at the end.
enum class Cadence { off, weekly, daily, unknown };

// What the user reads for Cadence::unknown.
inline constexpr const char* UNREADABLE_TEXT = "the scheduler's answer could not be read";

// The task's command: the path in double quotes, a blank, --check.
std::u16string task_command(std::u16string_view exe_path);

// Arguments of schtasks: whether the task exists, create or replace it to run `exe_path` weekly
// on Mondays at 09:00 (or daily at 09:00: "/SC DAILY /ST 09:00", the same name and command),
// and delete it.
std::vector<std::u16string> schtasks_query_args();
std::vector<std::u16string> schtasks_create_args(std::u16string_view exe_path,
                                                 Cadence cadence = Cadence::weekly);
std::vector<std::u16string> schtasks_delete_args();

// Arguments of schtasks that print the task's definition as XML, and what that definition says:
// daily when its trigger runs by the day (ScheduleByDay), weekly when by the week
// (ScheduleByWeek), else unknown: an answer without either (a scheduler that only pretends to
// answer) says nothing about what will run. The XML element names are the same in every
// language of Windows.
std::vector<std::u16string> schtasks_query_xml_args();
Cadence cadence_of_task(std::string_view xml);

// Arguments of powershell that turn on the task's StartWhenAvailable setting, so a Monday
// missed while the machine was off is made up at the next start.
std::vector<std::u16string> start_when_available_args();

}  // namespace tidemark
