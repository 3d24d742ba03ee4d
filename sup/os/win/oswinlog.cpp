// Windows layer: operator alerts in the Application event log, under the product's event
// source, and the Application and System logs backed up into the temporary directory.
#include <cstdio>
#include <string>

#include "oswin_int.h"
#include "sup/datetime.h"
#include "sup/errtext.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/status.h"
#include "sup/syslog.h"
#include "sup/sysmgr.h"

namespace {

// The support catalog's text naming the product's event source.
constexpr uint32_t kMsgEventSource = 0x280001;
// The most of an alert's text one event carries, in UTF-16 units.
constexpr size_t kMostEventUnits = 8192;

// Alert flags, and the event type and id each kind of alert is logged with.
constexpr uint32_t kAlertError = 0x40000;
constexpr uint32_t kAlertInformation = 0x10000;
struct EventKind {
  uint32_t type;
  uint32_t id;
};
constexpr EventKind kErrorEvent = {EVENTLOG_ERROR_TYPE, 0xC0020001};
constexpr EventKind kInformationEvent = {EVENTLOG_INFORMATION_TYPE, 0x40020003};
constexpr EventKind kWarningEvent = {EVENTLOG_WARNING_TYPE, 0x80020002};

EventKind KindOf(uint32_t flags) {
  if ((flags & kAlertError) != 0) return kErrorEvent;
  if ((flags & kAlertInformation) != 0) return kInformationEvent;
  return kWarningEvent;
}

// The first `kMostEventUnits` units of the text, never half of a pair.
void CutToEventLength(std::u16string* text) {
  if (text->size() <= kMostEventUnits) return;
  size_t length = kMostEventUnits;
  const char16_t last = (*text)[length - 1];
  if (last >= 0xD800 && last < 0xDC00) --length;
  text->resize(length);
}

}  // namespace

uint32_t SvcExtLogAlertEvent(const char*, uint32_t type, uint32_t id, const char* text) {
  std::u16string source;
  std::u16string wide;
  if (oswin::WideFromUtf8(SvcGetMessagePtr(kMsgEventSource), &source) != SVC_OK ||
      oswin::WideFromUtf8(text, &wide) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  HANDLE handle = RegisterEventSourceW(nullptr, source.c_str());
  if (handle == nullptr) {
    const DWORD error = GetLastError();
    Msg(TRACE_OSEVNT, "Osd: Failed to register event source (%d)", static_cast<int>(error));
    return SvcExtMapOsError(error, SVC_OS_ERROR);
  }
  CutToEventLength(&wide);
  LPCWSTR strings[] = {wide.c_str()};
  if (!ReportEventW(handle, static_cast<WORD>(type), 0, id, nullptr, 1, 0, strings, nullptr)) {
    // The alert is lost to the event log alone; its caller goes on.
    Msg(TRACE_OSEVNT, "Osd: Failed to log alert event (%d", static_cast<int>(GetLastError()));
  }
  DeregisterEventSource(handle);
  return SVC_OK;
}

uint32_t OsdLogAlertEvent(const char* source, uint32_t flags, const char* text) {
  const EventKind kind = KindOf(flags);
  return SvcExtLogAlertEvent(source, kind.type, kind.id, text);
}

namespace {

// The logs exported, in order; a failed one ends the export.
constexpr const char* kExportedLogs[] = {"Application", "System"};
// Windows Vista's logs and later ones back up in the newer format.
constexpr uint32_t kWindowsVista = 0x600;
constexpr uint32_t kPathBytes = 4096;

// The backup file of a log in the temporary directory.
uint32_t BackupPath(const char* log, std::u16string* path, std::string* text) {
  const std::string name =
      std::string(log) + (SvcGetOSVersion() < kWindowsVista ? ".evt" : ".evtx");
  char full[kPathBytes];
  const uint32_t status = SvcGetPathName(PATH_MAP_TEMP, name.c_str(), sizeof full, full);
  if (status != SVC_OK) return status;
  *text = full;
  // The kernel keeps its temporary directory by this machine's path until its own files go
  // through Windows; the backup names it on the volume that holds it.
  if (full[0] == '/') {
    WCHAR windows[kPathBytes];
    const DWORD error = W32SimWindowsPathOf(full, windows, kPathBytes);
    if (error != ERROR_SUCCESS) return SvcExtMapOsError(error, SVC_OS_ERROR);
    *path = windows;
    return SVC_OK;
  }
  return oswin::WideFromUtf8(full, path);
}

// Removes a backup file, read-only or not; one that is not there is no failure.
void RemoveBackup(const std::u16string& path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(path.c_str());
}

// A failure of the export: its line under CRITICAL with the Windows error, and its status.
uint32_t ExportFailed(const std::string& text, DWORD error) {
  Msg(TRACE_CRITICAL, "oswnlog: LclExportSystemLog: %s (%lu)", text.c_str(),
      static_cast<unsigned long>(error));
  return SvcExtMapOsError(error, SVC_OS_ERROR);
}

uint32_t ExportSystemLog(const char* log) {
  std::u16string wideLog;
  std::u16string path;
  std::string pathText;
  uint32_t status = oswin::WideFromUtf8(log, &wideLog);
  if (status == SVC_OK) status = BackupPath(log, &path, &pathText);
  if (status != SVC_OK) return status;
  HANDLE handle = OpenEventLogW(nullptr, wideLog.c_str());
  if (handle == nullptr) {
    return ExportFailed(std::string("Attempting to registry source: ") + log, GetLastError());
  }
  RemoveBackup(path);
  status = SVC_OK;
  if (!BackupEventLogW(handle, path.c_str())) {
    status = ExportFailed(std::string("Error backing up the ") + log + "  to: " + pathText,
                          GetLastError());
  }
  CloseEventLog(handle);
  return status;
}

}  // namespace

uint32_t OsdExportSystemLogs(void) {
  for (const char* log : kExportedLogs) {
    const uint32_t status = ExportSystemLog(log);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t OsdReleaseSystemLogs(void) {
  for (const char* log : kExportedLogs) {
    std::u16string path;
    std::string text;
    if (BackupPath(log, &path, &text) == SVC_OK) RemoveBackup(path);
  }
  return SVC_OK;
}

namespace {

// The catalog's text of a service that failed to start: date and time, status, status text.
constexpr uint32_t kMsgServiceFailed = 0x1E0020;
constexpr uint32_t kTimeBytes = 128;
constexpr uint32_t kServiceTextBytes = 1024;

}  // namespace

uint32_t SvcExtLogServiceMessage(const char*, uint32_t status) {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTime(&now));
  char when[kTimeBytes] = "";
  SUP_IGNORE_STATUS(SvcGetDateTimeString(now, DATETIME_FIXED, sizeof when, when));
  char text[kServiceTextBytes];
  // The product's own catalog text: its conversions are the three arguments above.
  std::snprintf(text, sizeof text, SvcGetMessagePtr(kMsgServiceFailed), when,
                static_cast<unsigned long>(status), SvcGetErrorMessage(status));
  return SvcExtLogAlertEvent(nullptr, kErrorEvent.type, kErrorEvent.id, text);
}
