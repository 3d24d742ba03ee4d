// Internal side of the timers: how long the service thread rests.
#pragma once

#include <cstdint>

// With nothing due the service thread still looks once in this long, so its wait is bounded.
constexpr uint32_t kPrvTimerIdleRestMs = 60000;
// A submitted call is looked at again after this rest: one that completed without reaching its
// routine (the owner instance was not ready) is then submitted again.
constexpr uint32_t kPrvTimerRetryRestMs = 50;
// Test point of each rest of the service thread: given the timers waiting and the rest it
// chose, a test sees both and may make the rest shorter.
constexpr char kPrvTimerRestPoint[] = "timer rest";
