#pragma once
// The weekly task's commands for the Windows Task Scheduler (schtasks, and the PowerShell call
// that sets what schtasks cannot), as argument lists. UTF-16, the form Windows keeps command
// lines in, and no toolkit, so the Windows build can test them whole.

#include <string>
#include <string_view>
#include <vector>

namespace tidemark {

inline constexpr const char* TASK_NAME = "Norvane Tidemark";

// The task's command: the path in double quotes, a blank, --check.
std::u16string _task_command(std::u16string_view exe_path);

// Arguments of schtasks: whether the task exists, create or replace it to run `exe_path` weekly
// on Mondays at 09:00, and delete it.
std::vector<std::u16string> _schtasks_query();
std::vector<std::u16string> _schtasks_create(std::u16string_view exe_path);
std::vector<std::u16string> _schtasks_delete();

// Arguments of powershell that turn on the task's StartWhenAvailable setting, so a Monday
// missed while the machine was off is made up at the next start.
std::vector<std::u16string> _start_when_available();

}  // namespace tidemark
