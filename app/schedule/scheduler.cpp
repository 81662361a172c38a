// Which scheduler the weekly task is driven through on this platform.

#include "app/schedule/schedule.h"

namespace tidemark {

Route native_route() {
#ifdef _WIN32
    return Route::schtasks;
#else
    return Route::systemd;
#endif
}

}  // namespace tidemark
