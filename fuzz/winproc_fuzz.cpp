// The Windows build's OS event watcher's window procedure over any message and parameters, as
// Windows could send them to its hidden window. The bytes: a selector of the message (the
// watcher's own messages, or any number), wParam and lParam, whether the handler refuses a
// suspend; the rest is the notification header a device arrival or removal carries, as Windows
// always gives one there. A handler of the target's own records the events raised, and each
// message must raise exactly the events its kind stands for and answer what its kind answers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oswinevent.h"
#include "sup/event.h"
#include "sup/status.h"
#include "sup/variant.h"
#include "win_sanitizer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint32_t kSuspendQuery = 0x40004;

struct Seen {
  std::vector<uint32_t> events;
  bool refuse = false;
};
Seen* gSeen = nullptr;

uint32_t Record(uint32_t event, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  gSeen->events.push_back(event);
  if (event == kSuspendQuery) {
    Check(arguments != nullptr && arguments[0].type == SVC_VT_PNUMBER);
    Check(*arguments[0].value.pu32 == 1);
    if (gSeen->refuse) *arguments[0].value.pu32 = 0;
  }
  return SVC_NOT_HANDLED;
}

template <typename Value>
Value Take(const uint8_t*& data, size_t& size) {
  Value value{};
  const size_t count = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, count);
  data += count;
  size -= count;
  return value;
}

UINT g_netChange = 0;

void SetUp() {
  static bool done = false;
  if (done) return;
  done = true;
  gSeen = new Seen;
  oswin::RegisterNetChangeMessage();
  g_netChange = RegisterWindowMessageW(u"BKP_NET_CHANGE");
  Check(g_netChange != 0);
  // Before the kernel starts the handler takes the built-in slot, which every raise reaches.
  Check(SvcAllocateEventHandler(Record, "Fuzz: window events", 0, nullptr, nullptr) == SVC_OK);
}

// What the message stands for: its events and its answer.
struct Expected {
  std::vector<uint32_t> events;
  LRESULT result = 0;
};

Expected Expect(UINT message, WPARAM wParam, const DEV_BROADCAST_HDR* header, bool refuse) {
  Expected expected;
  if (message == g_netChange) {
    expected.events = {SVC_EVENT_NETWORK_CHANGED};
  } else if (message == WM_DESTROY || (message == WM_ENDSESSION && wParam != FALSE)) {
    expected.events = {SVC_EVENT_TERMINATION};
  } else if (message == WM_QUERYENDSESSION) {
    expected.result = TRUE;
  } else if (message == WM_POWERBROADCAST) {
    if (wParam == PBT_APMQUERYSUSPEND) {
      expected.events = {kSuspendQuery};
      expected.result = refuse ? BROADCAST_QUERY_DENY : TRUE;
    } else if (wParam == PBT_APMSUSPEND) {
      expected.events = {SVC_EVENT_STOP_SIGNAL};
    } else if (wParam == PBT_APMRESUMECRITICAL || wParam == PBT_APMRESUMESUSPEND) {
      expected.events = {SVC_EVENT_CONTINUE_SIGNAL};
    }
  } else if (message == WM_DEVICECHANGE) {
    if (wParam == DBT_DEVNODES_CHANGED) {
      expected.events = {SVC_EVENT_DEVICES_CHANGED};
    } else if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_VOLUME) {
      expected.events = {SVC_EVENT_MOUNTS_CHANGED};
    } else if (header != nullptr && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      expected.events = {SVC_EVENT_DEVICES_CHANGED};
    }
  }
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUp();
  const uint8_t selector = Take<uint8_t>(data, size);
  const UINT raw = Take<UINT>(data, size);
  const UINT kinds[] = {g_netChange,       WM_DESTROY,      WM_ENDSESSION, WM_QUERYENDSESSION,
                        WM_POWERBROADCAST, WM_DEVICECHANGE, WM_CLOSE};
  const UINT message = selector < std::size(kinds) ? kinds[selector] : raw;
  WPARAM wParam = Take<WPARAM>(data, size);
  // Small event codes reach every branch of the power and device steps.
  if ((selector & 0x80) != 0) wParam &= 0x800F;
  LPARAM lParam = Take<LPARAM>(data, size);
  gSeen->refuse = (Take<uint8_t>(data, size) & 1) != 0;
  gSeen->events.clear();
  // A device arrival or removal carries its header; the procedure reads nothing else of it.
  std::vector<uint8_t> notification(size > sizeof(DEV_BROADCAST_HDR) ? size
                                                                     : sizeof(DEV_BROADCAST_HDR));
  if (size != 0) std::memcpy(notification.data(), data, size);
  const DEV_BROADCAST_HDR* header = nullptr;
  const bool carriesHeader = wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE;
  if (message == WM_DEVICECHANGE && carriesHeader) {
    header = reinterpret_cast<const DEV_BROADCAST_HDR*>(notification.data());
    lParam = reinterpret_cast<LPARAM>(header);
  }
  const Expected expected = Expect(message, wParam, header, gSeen->refuse);
  const LRESULT result = oswin::EventWindowProcedure(nullptr, message, wParam, lParam);
  Check(result == expected.result);
  Check(gSeen->events == expected.events);
  return 0;
}
