// The registry of fault and test points (sup/fault.h, fault_int.h): a small table of what the
// running test armed, looked up by point name. Compiled only with KR_TEST_FAULTS. Points are
// reached before the kernel's own locks exist (the start-up's steps), so the table is guarded
// by a plain mutex, and an unarmed registry costs one atomic load.
#if defined(KR_TEST_FAULTS)

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fault_int.h"

namespace {

enum class Kind : uint32_t { kFree, kKeyFault, kNthFault, kProbe, kValue };

constexpr size_t kPointBytes = 64;
constexpr size_t kSlots = 32;

struct Slot {
  Kind kind;
  char point[kPointBytes];
  uint32_t key;
  uint64_t countdown;
  uint32_t status;
  PRV_TEST_PROBE probe;
  void* context;
  uint64_t value;
};

struct Registry {
  std::mutex mutex;
  Slot slots[kSlots];
  std::atomic<uint32_t> used;
};

constinit Registry g_registry{};

// A test of a whole node arms one point of the node's process from its environment, as
// "POINT=N:STATUS": the point's N-th step fails once with STATUS.
constexpr char kArmVariable[] = "KR_TEST_NTH_FAULT";
constinit std::once_flag g_environmentArmed;

bool Names(const Slot& slot, Kind kind, const char* point) {
  return slot.kind == kind && std::strcmp(slot.point, point) == 0;
}

// The slot of that kind, point and key, else a free one filled in; a test that arms more
// points than the table holds is stopped, not silently ignored.
Slot& Take(Kind kind, const char* point, uint32_t key) {
  Slot* free = nullptr;
  for (Slot& slot : g_registry.slots) {
    if (Names(slot, kind, point) && (kind != Kind::kKeyFault || slot.key == key)) return slot;
    if (slot.kind == Kind::kFree && free == nullptr) free = &slot;
  }
  if (free == nullptr || std::strlen(point) >= kPointBytes) {
    std::fprintf(stderr, "fault registry: cannot arm point %s\n", point);
    std::abort();
  }
  *free = Slot{};
  free->kind = kind;
  std::memcpy(free->point, point, std::strlen(point) + 1);
  free->key = key;
  g_registry.used.fetch_add(1);
  return *free;
}

void Free(Slot& slot) {
  slot = Slot{};
  g_registry.used.fetch_sub(1);
}

// Under the mutex: a slot of the point and kind, else null.
Slot* Find(Kind kind, const char* point) {
  for (Slot& slot : g_registry.slots) {
    if (Names(slot, kind, point)) return &slot;
  }
  return nullptr;
}

void Disarm(Kind kind, const char* point, uint32_t key) {
  for (Slot& slot : g_registry.slots) {
    if (Names(slot, kind, point) && (kind != Kind::kKeyFault || slot.key == key)) Free(slot);
  }
}

void ArmFromEnvironment() {
  const char* text = std::getenv(kArmVariable);
  if (text == nullptr || *text == '\0') return;
  const char* equals = std::strrchr(text, '=');
  char* end = nullptr;
  const unsigned long long nth = equals != nullptr ? std::strtoull(equals + 1, &end, 10) : 0;
  const unsigned long status = end != nullptr && *end == ':' ? std::strtoul(end + 1, &end, 10) : 0;
  const size_t length = equals != nullptr ? static_cast<size_t>(equals - text) : 0;
  if (nth == 0 || status == 0 || status > UINT32_MAX || end == nullptr || *end != '\0' ||
      length == 0 || length >= kPointBytes) {
    std::fprintf(stderr, "fault registry: %s is not POINT=N:STATUS\n", kArmVariable);
    std::abort();
  }
  char point[kPointBytes];
  std::memcpy(point, text, length);
  point[length] = '\0';
  PrvArmNthTestFault(point, nth, static_cast<uint32_t>(status));
}

}  // namespace

uint32_t PrvTestFault(const char* point, uint32_t key) {
  std::call_once(g_environmentArmed, ArmFromEnvironment);
  if (g_registry.used.load() == 0) return 0;
  std::lock_guard<std::mutex> hold(g_registry.mutex);
  uint32_t status = 0;
  for (Slot& slot : g_registry.slots) {
    if (Names(slot, Kind::kNthFault, point) && --slot.countdown == 0) {
      status = slot.status;
      Free(slot);
    }
  }
  if (status != 0) return status;
  for (const Slot& slot : g_registry.slots) {
    if (Names(slot, Kind::kKeyFault, point) && (slot.key == key || slot.key == kPrvAnyFaultKey))
      return slot.status;
  }
  return 0;
}

uint64_t PrvTestProbe(const char* point, uint64_t first, uint64_t second, uint64_t value) {
  if (g_registry.used.load() == 0) return value;
  PRV_TEST_PROBE probe = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_registry.mutex);
    if (const Slot* slot = Find(Kind::kProbe, point)) {
      probe = slot->probe;
      context = slot->context;
    } else if (const Slot* set = Find(Kind::kValue, point)) {
      return set->value;
    }
  }
  return probe != nullptr ? probe(context, first, second, value) : value;
}

void PrvArmTestFault(const char* point, uint32_t key, uint32_t status) {
  std::lock_guard<std::mutex> hold(g_registry.mutex);
  if (status == 0) {
    Disarm(Kind::kKeyFault, point, key);
    return;
  }
  Take(Kind::kKeyFault, point, key).status = status;
}

void PrvArmNthTestFault(const char* point, uint64_t nth, uint32_t status) {
  std::lock_guard<std::mutex> hold(g_registry.mutex);
  if (nth == 0 || status == 0) {
    Disarm(Kind::kNthFault, point, 0);
    return;
  }
  Slot& slot = Take(Kind::kNthFault, point, 0);
  slot.countdown = nth;
  slot.status = status;
}

void PrvSetTestProbe(const char* point, PRV_TEST_PROBE probe, void* context) {
  std::lock_guard<std::mutex> hold(g_registry.mutex);
  if (probe == nullptr) {
    Disarm(Kind::kProbe, point, 0);
    return;
  }
  Slot& slot = Take(Kind::kProbe, point, 0);
  slot.probe = probe;
  slot.context = context;
}

void PrvSetTestValue(const char* point, uint64_t value) {
  std::lock_guard<std::mutex> hold(g_registry.mutex);
  Take(Kind::kValue, point, 0).value = value;
}

void PrvClearTestPoint(const char* point) {
  std::lock_guard<std::mutex> hold(g_registry.mutex);
  for (Slot& slot : g_registry.slots) {
    if (slot.kind != Kind::kFree && std::strcmp(slot.point, point) == 0) Free(slot);
  }
}

void PrvClearTestPoints(void) {
  std::lock_guard<std::mutex> hold(g_registry.mutex);
  for (Slot& slot : g_registry.slots) {
    if (slot.kind != Kind::kFree) Free(slot);
  }
}

#endif
