// Linux signal thread: turns the process's asynchronous signals, changes of the mount table
// and of the device list, and a periodic check into events.
//
// One poll loop serves it all: the named signals through a signal descriptor (the
// environment manager blocks them in every thread), mount-table changes through the
// notification of "/proc/self/mountinfo", device changes through the kernel's device
// notifications, and the periodic check through the poll's time-out on the kernel clock.
// A change is what the content of the watched lists tells: "/etc/mtab" and "/proc/scsi/scsi"
// no longer change on current Linux. Every path goes through the OS layer's root prefix.
//
// Only the signal thread reads and writes the remembered list states once it runs; start
// and stop run on the kernel's starting thread.
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "event_int.h"
#include "hosted.h"
#include "osux_int.h"
#include "osuxcall_int.h"
#include "sup/event.h"
#include "sup/fault.h"
#include "sup/osd.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "thread_int.h"

namespace {

constexpr char kThreadName[] = "Sup: Service Signals";
constexpr char kMountTable[] = "/proc/self/mountinfo";
constexpr char kPartitionList[] = "/proc/partitions";
constexpr char kScsiDevices[] = "/sys/bus/scsi/devices";
constexpr char kIgmpList[] = "/proc/net/igmp";
constexpr uint32_t kDefaultPeriodMs = 10000;
constexpr int kWatchedSignals[] = {SIGUSR1, SIGALRM, SIGTERM, SIGCONT, SIGTSTP, SIGIO};
constexpr uint64_t kFnvOffset = 0xCBF29CE484222325u;
constexpr uint64_t kFnvPrime = 0x100000001B3u;
constexpr uint64_t kNameMix = 0x9E3779B97F4A7C15u;
constexpr uint32_t kUeventGroup = 1;

// What a list held when last read: its byte count (0: nothing seen yet) and a digest.
struct ListState {
  uint64_t bytes;
  uint64_t digest;
};

struct SignalThread {
  bool running;
  uint64_t ticket;
  int signalFd;
  int stopFd;
  int mountFd;   // -1: mount-table changes are found by the periodic check alone
  int deviceFd;  // -1: device changes likewise
  ListState devices;
  ListState mounts;
  uint64_t igmpBytes;
  uint32_t periodMs;
};

SignalThread g_signals;

void FillWatchedSet(sigset_t* set) {
  sigemptyset(set);
  for (int signalNumber : kWatchedSignals) sigaddset(set, signalNumber);
}

void CloseDescriptor(int* descriptor) {
  if (*descriptor >= 0) osux::sys::close(*descriptor);
  *descriptor = -1;
}

void CloseAll() {
  CloseDescriptor(&g_signals.signalFd);
  CloseDescriptor(&g_signals.stopFd);
  CloseDescriptor(&g_signals.mountFd);
  CloseDescriptor(&g_signals.deviceFd);
}

void Digest(uint64_t* digest, const char* bytes, size_t count) {
  for (size_t index = 0; index < count; ++index) {
    *digest = (*digest ^ static_cast<unsigned char>(bytes[index])) * kFnvPrime;
  }
}

int OpenRooted(const char* path) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) {
    errno = rooted.error();
    return -1;
  }
  return osux::RetryOnInterrupt(
      [&] { return osux::sys::open(rooted.c_str(), O_RDONLY | O_CLOEXEC); });
}

// Proc files report no size, so the whole content is read. False when it cannot be opened.
bool ReadList(const char* path, ListState* state) {
  int descriptor = OpenRooted(path);
  if (descriptor < 0) return false;
  ListState read{0, kFnvOffset};
  char buffer[4096];
  for (;;) {
    ssize_t count =
        osux::RetryOnInterrupt([&] { return ::read(descriptor, buffer, sizeof buffer); });
    if (count <= 0) break;
    Digest(&read.digest, buffer, static_cast<size_t>(count));
    read.bytes += static_cast<uint64_t>(count);
  }
  osux::sys::close(descriptor);
  *state = read;
  return true;
}

// Entry names in any order give the same state.
void AddDirectoryNames(const char* path, ListState* state) {
  osux::RootedPath rooted(path);
  if (rooted.error() != 0) return;
  DIR* directory = osux::sys::opendir(rooted.c_str());
  if (directory == nullptr) return;
  uint64_t names = 0;
  while (dirent* entry = osux::sys::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    uint64_t digest = kFnvOffset;
    size_t length = std::strlen(entry->d_name);
    Digest(&digest, entry->d_name, length);
    names += digest;
    state->bytes += length + 1;
  }
  osux::sys::closedir(directory);
  state->digest ^= names * kNameMix;
}

bool SameState(const ListState& first, const ListState& second) {
  return first.bytes == second.bytes && first.digest == second.digest;
}

void Raise(uint32_t eventId) {
  SUP_IGNORE_STATUS(SvcRaiseEvent(eventId, nullptr));
}

// A list first seen raises nothing; a list that cannot be read ends the check unchanged.
void CheckList(ListState* remembered, const ListState& now, uint32_t eventId) {
  if (SameState(now, *remembered)) return;
  if (remembered->bytes != 0) Raise(eventId);
  *remembered = now;
}

bool ReadDevices(ListState* state) {
  if (!ReadList(kPartitionList, state)) return false;
  AddDirectoryNames(kScsiDevices, state);
  return true;
}

void CheckDevicesAndMounts() {
  ListState devices;
  if (ReadDevices(&devices)) CheckList(&g_signals.devices, devices, SVC_EVENT_DEVICES_CHANGED);
  ListState mounts;
  if (ReadList(kMountTable, &mounts))
    CheckList(&g_signals.mounts, mounts, SVC_EVENT_MOUNTS_CHANGED);
}

// The first check after the start raises as well when the list is not empty.
void CheckNetwork() {
  ListState igmp;
  if (!ReadList(kIgmpList, &igmp) || igmp.bytes == g_signals.igmpBytes) return;
  Msg(TRACE_OSEVNT, "Osd: Network change occurred");
  Raise(SVC_EVENT_NETWORK_CHANGED);
  g_signals.igmpBytes = igmp.bytes;
}

void PeriodicChecks(uint64_t* nextCheck) {
  *nextCheck = PrvGetKernelMilliseconds() + g_signals.periodMs;
  CheckNetwork();
  CheckDevicesAndMounts();
}

// False for the signal that ends the thread.
bool HandleSignal(uint32_t signalNumber, uint64_t* nextCheck) {
  switch (signalNumber) {
    case SIGUSR1:
      return false;
    case SIGALRM:
      PeriodicChecks(nextCheck);
      break;
    case SIGTERM:
      Msg(TRACE_OSEVNT, "Sup: Got term sig");
      Raise(SVC_EVENT_TERMINATION);
      break;
    case SIGCONT:
      Raise(SVC_EVENT_CONTINUE_SIGNAL);
      break;
    case SIGTSTP:
      Raise(SVC_EVENT_STOP_SIGNAL);
      break;
    case SIGIO:
      CheckDevicesAndMounts();
      break;
    default:
      break;
  }
  return true;
}

bool DrainSignals(uint64_t* nextCheck) {
  signalfd_siginfo information;
  while (osux::RetryOnInterrupt([&] {
           return ::read(g_signals.signalFd, &information, sizeof information);
         }) == static_cast<ssize_t>(sizeof information)) {
    if (!HandleSignal(information.ssi_signo, nextCheck)) return false;
  }
  return true;
}

void DrainDeviceNotifications() {
  char buffer[4096];
  while (recv(g_signals.deviceFd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

int PollTimeout(uint64_t nextCheck) {
  uint64_t now = PrvGetKernelMilliseconds();
  if (now >= nextCheck) return 0;
  uint64_t remaining = nextCheck - now;
  return remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
}

uint32_t SignalThreadEntry(uint32_t /*argumentCount*/, SVC_VARIANT* /*arguments*/) {
  sigset_t watched;
  FillWatchedSet(&watched);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  uint64_t nextCheck = PrvGetKernelMilliseconds() + g_signals.periodMs;
  for (;;) {
    pollfd watches[] = {{g_signals.stopFd, POLLIN, 0},
                        {g_signals.signalFd, POLLIN, 0},
                        {g_signals.mountFd, POLLPRI, 0},
                        {g_signals.deviceFd, POLLIN, 0}};
    int ready = poll(watches, sizeof watches / sizeof watches[0], PollTimeout(nextCheck));
    if (ready < 0) continue;
    if (watches[0].revents != 0) break;
    if (PollTimeout(nextCheck) == 0) PeriodicChecks(&nextCheck);
    if ((watches[1].revents & POLLIN) != 0 && !DrainSignals(&nextCheck)) break;
    bool changed = (watches[2].revents & (POLLPRI | POLLERR)) != 0;
    if ((watches[3].revents & POLLIN) != 0) {
      DrainDeviceNotifications();
      changed = true;
    }
    if (changed) CheckDevicesAndMounts();
  }
  return SVC_OK;
}

uint32_t ReportFailure(const char* what) {
  int error = errno;
  Msg(TRACE_OSEVNT, "Osd: Failed to %s, errno = %d", what, error);
  return SvcExtMapOsError(error, SVC_OS_ERROR);
}

// Without it, mount-table changes wait for the periodic check.
int OpenMountNotification() {
  int descriptor = OpenRooted(kMountTable);
  if (descriptor < 0) {
    Msg(TRACE_OSEVNT, "Osd: Failed to open %s, errno = %d", kMountTable, errno);
  }
  return descriptor;
}

// The kernel's device notifications; without them, device changes wait for the periodic
// check.
int OpenDeviceNotification() {
  int descriptor =
      socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (descriptor < 0) {
    SUP_IGNORE_STATUS(ReportFailure("open the device notifications"));
    return -1;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = kUeventGroup;
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    SUP_IGNORE_STATUS(ReportFailure("bind the device notifications"));
    osux::sys::close(descriptor);
    return -1;
  }
  return descriptor;
}

uint32_t OpenDescriptors() {
  sigset_t watched;
  FillWatchedSet(&watched);
  g_signals.signalFd = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (g_signals.signalFd < 0) return ReportFailure("open the signal descriptor");
  g_signals.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_signals.stopFd < 0) return ReportFailure("open the stop descriptor");
  g_signals.mountFd = OpenMountNotification();
  g_signals.deviceFd = OpenDeviceNotification();
  return SVC_OK;
}

}  // namespace

// The device list and the mount table are remembered from the start, so only a real change
// raises their events.
uint32_t PrvInitHostOsEvent(void) {
  if (g_signals.running) return SVC_OK;
  g_signals.signalFd = g_signals.stopFd = g_signals.mountFd = g_signals.deviceFd = -1;
  uint32_t status = OpenDescriptors();
  if (status != SVC_OK) {
    CloseAll();
    return status;
  }
  g_signals.periodMs =
      static_cast<uint32_t>(PrvProbeAt(kPrvOsEventPeriodPoint, 0, 0, kDefaultPeriodMs));
  g_signals.devices = ListState{};
  g_signals.mounts = ListState{};
  g_signals.igmpBytes = 0;
  ReadDevices(&g_signals.devices);
  ReadList(kMountTable, &g_signals.mounts);
  status = PrvAllocateThread(SignalThreadEntry, kThreadName, SVC_STACK_SERVICE, 0, nullptr,
                             &g_signals.ticket);
  if (status != SVC_OK) {
    CloseAll();
    return status;
  }
  g_signals.running = true;
  return SVC_OK;
}

uint32_t PrvDeinitHostOsEvent(void) {
  if (!g_signals.running) return SVC_OK;
  uint64_t one = 1;
  ssize_t written =
      osux::RetryOnInterrupt([&] { return osux::sys::write(g_signals.stopFd, &one, sizeof one); });
  static_cast<void>(written);
  SUP_IGNORE_STATUS(PrvWaitForThreadEnd(g_signals.ticket));
  CloseAll();
  g_signals.running = false;
  return SVC_OK;
}

uint32_t OsdInitOsEvent(void) {
  return PrvInitHostOsEvent();
}

uint32_t OsdDeinitOsEvent(void) {
  return PrvDeinitHostOsEvent();
}
