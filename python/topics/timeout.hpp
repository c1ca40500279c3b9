#pragma once

// Timeouts from scripts: the middleware module's one conversion of
// std::chrono::milliseconds (a datetime.timedelta or a float of seconds, cut
// toward zero to whole milliseconds; an int matches no signature, NaN is a
// ValueError, values beyond the range saturate). Included by every Tavrin
// source before anything converts a timeout.

#include <vedovezu/timeout.hpp>
