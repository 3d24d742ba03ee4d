// Internal side of the timers: how often the service thread looks at them.
#pragma once

#include <cstdint>

// The service thread checks every timer once per pass and rests this long between passes,
// so a timer fires at most this much after it fell due, however many timers there are.
constexpr uint32_t kPrvTimerPassRestMs = 50;
