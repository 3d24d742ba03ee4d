// The mount manager's client: its requests and answers go through the record codec
// (kwinmountmgrrecord.cpp), every answer read only within the bytes the device returned.
#include "sup++/win/kwinmountmgrapi.h"

#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>

#include "kglobal.h"
#include "kwin_int.h"
#include "kwinmountmgr_int.h"
#include "sup++/kglobalapi.h"
#include "sup++/klog.h"
#include "sup++/win/kwinutil.h"
#include "sup/osdwinfile.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr char kSourceFile[] = "sup++/win/kwinmountmgrapi";
constexpr char kDevice[] = "\\\\.\\MountPointManager";
// Reading and writing, others reading and writing, an existing device only.
constexpr uint32_t kOpenFlags = 15;
constexpr TRACE_MESSAGE kTraceMount = static_cast<TRACE_MESSAGE>(32);
constexpr size_t kOutputBytes = 10000;
// The most an answer may ask for after "more data": more is no answer of a mount manager.
constexpr size_t kMostOutputBytes = 16u << 20;
constexpr DWORD kMoreData = 234;
constexpr unsigned int kNoFreeLetter = 178;

[[noreturn]] void Raise(unsigned int code, char const* function, unsigned int line) {
  RaiseWin(TRACE_CRITICAL, code, KErrorBase::KB_ERROR, kSourceFile, function, line);
}

template <typename... Pieces>
void Log(TRACE_MESSAGE mask, Pieces const&... pieces) {
  KLog* logger = SvcGetGlobalLogger();
  if (logger == nullptr) return;
  *logger << mask << "[KB::KWinMountMgrApi] ";
  ((*logger << pieces), ...);
  *logger << KLogTypes::ENDL;
}

bool ContainsFolded(std::u16string_view text, std::u16string_view part, size_t* at = nullptr) {
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (StartsFolded(text.substr(i), part)) {
      if (at != nullptr) *at = i;
      return true;
    }
  }
  return false;
}

std::u16string WithoutTrailingSeparators(std::u16string text) {
  while (!text.empty() && text.back() == u'\\') text.pop_back();
  return text;
}

// The NT device name of a volume text; a GUID name leads to its device through the disk
// service's client, whose answer is derived once more (never through the service again).
std::u16string KernelDevicePath(KString const& volume, bool resolved = false) {
  constexpr char kFunction[] = "KB::KWinMountMgrApi::GetKernelDevicePath";
  std::u16string text = WideText(volume);
  size_t at = 0;
  if (ContainsFolded(text, u"\\\\?\\GLOBALROOT", &at)) return text.erase(at, 14);
  if (!resolved && ContainsFolded(text, u"Volume{")) {
    const KVdsApi local("KVdsApi");
    return KernelDevicePath(VdsClient(local).GetVolumeDeviceName(KVolume(volume, "KVolume")), true);
  }
  if (ContainsFolded(text, u"device\\harddiskvolume")) return text;
  Log(TRACE_CRITICAL, "Invalid device path selected ", volume);
  Raise(SVC_BAD_ARGUMENT, kFunction, __LINE__);
}

// The link of a mount path: a volume GUID name or a drive letter's.
std::u16string KernelMountPath(KString const& path) {
  constexpr char kFunction[] = "KB::KWinMountMgrApi::GetKernelMountPath";
  const std::u16string text = WideText(path);
  size_t at = 0;
  if (text.find(u"\\\\?\\Volume") != std::u16string::npos) {
    std::u16string link = WithoutTrailingSeparators(text);
    if (ContainsFolded(link, u"\\\\?\\Volume", &at)) link.replace(at, 4, u"\\??\\");
    return link;
  }
  if (text.find(u"\\??\\Volume") != std::u16string::npos) return WithoutTrailingSeparators(text);
  // A drive root alone: a folder's path would become its drive's letter.
  if (text.size() >= 2 && text[1] == u':' &&
      (text.size() == 2 || (text.size() == 3 && text[2] == u'\\'))) {
    return u"\\DosDevices\\" + text.substr(0, 2);
  }
  Log(TRACE_CRITICAL, "Invalid volume path selected ", path);
  Raise(SVC_BAD_ARGUMENT, kFunction, __LINE__);
}

void Query(HANDLE handle, std::u16string const& name, bool isLink,
           std::vector<KWinMountMgrApi::_tagMOUNT_INFO>& points) {
  constexpr char kFunction[] = "KB::KWinMountMgrApi::QueryMountPathsInternal";
  std::vector<unsigned char> input;
  if (!MountMgr::PointInput(name, isLink, &input)) Raise(SVC_BAD_ARGUMENT, kFunction, __LINE__);
  std::vector<unsigned char> output(kOutputBytes, 0);
  unsigned long returned = 0;
  for (int attempt = 0;; ++attempt) {
    MountMgr::SetAnswerSize(&output);
    try {
      returned = KWinUtil::Ioctl(handle, IOCTL_MOUNTMGR_QUERY_POINTS, input.data(),
                                 static_cast<unsigned long>(input.size()), output.data(),
                                 static_cast<unsigned long>(output.size()));
      break;
    } catch (KError const& error) {
      const bool more =
          error.GetType() == KErrorBase::WIN32_ERROR && error.GetOriginalCcode() == kMoreData;
      if (!more || attempt > 0) {
        Log(TRACE_CRITICAL, "Failed to query for points ", error);
        throw;
      }
    }
    const size_t needed = MountMgr::AnswerSize(output.data());
    if (needed <= output.size() || needed > kMostOutputBytes) {
      Raise(SVC_BAD_ARGUMENT, kFunction, __LINE__);
    }
    output.assign(needed, 0);
  }
  std::vector<KWinMountMgrApi::_tagMOUNT_INFO> found;
  if (!MountMgr::ParsePoints(output.data(), std::min<size_t>(returned, output.size()), &found)) {
    Raise(SVC_BAD_ARGUMENT, kFunction, __LINE__);
  }
  for (KWinMountMgrApi::_tagMOUNT_INFO const& point : found) {
    Log(kTraceMount, "Found device name: ", point.deviceName,
        " symbolic name: ", point.symbolicName, " identifier: ", point.identifier);
    points.push_back(point);
  }
}

// Sends the create of `link` (in the mount manager's form) to `device`.
void CreatePoint(HANDLE handle, std::u16string const& link, std::u16string const& device) {
  std::vector<unsigned char> input;
  if (!MountMgr::CreateInput(link, device, &input)) {
    Raise(SVC_BAD_ARGUMENT, "KB::KWinMountMgrApi::AddVolumeMountPath", __LINE__);
  }
  (void)KWinUtil::IoctlOut(handle, IOCTL_MOUNTMGR_CREATE_POINT, input.data(),
                           static_cast<unsigned long>(input.size()));
}

void Add(HANDLE handle, KString const& volume, KString const& mountPath) {
  const std::u16string device = KernelDevicePath(volume);
  const std::u16string link = KernelMountPath(mountPath);
  Log(kTraceMount, "Creating point ", mountPath, " to volume ", volume);
  CreatePoint(handle, link, device);
}

void Delete(HANDLE handle, KString const& volume, KString const& link) {
  // The volume is checked, though the link alone names the point.
  (void)KernelDevicePath(volume);
  std::vector<unsigned char> input;
  if (!MountMgr::PointInput(WideText(link), true, &input)) {
    Raise(SVC_BAD_ARGUMENT, "KB::KWinMountMgrApi::DeleteVolumeMountPath", __LINE__);
  }
  std::vector<unsigned char> output(kOutputBytes, 0);
  try {
    (void)KWinUtil::Ioctl(handle, IOCTL_MOUNTMGR_DELETE_POINTS, input.data(),
                          static_cast<unsigned long>(input.size()), output.data(),
                          static_cast<unsigned long>(output.size()));
  } catch (KError const& error) {
    Log(TRACE_CRITICAL, "Failed to delete point ", link, " on volume device ", volume, " ", error);
    throw;
  }
}

// Deletes every link of the volume, those deleted into `deleted`; the last failure is thrown
// after the others were tried.
void DeleteAll(HANDLE handle, KString const& volume,
               std::vector<KWinMountMgrApi::_tagMOUNT_INFO>& deleted) {
  std::vector<KWinMountMgrApi::_tagMOUNT_INFO> points;
  Query(handle, KernelDevicePath(volume), false, points);
  KError kept;
  for (KWinMountMgrApi::_tagMOUNT_INFO const& point : points) {
    try {
      Delete(handle, point.deviceName, point.symbolicName);
      deleted.push_back(point);
    } catch (KError const& error) {
      kept = error;
    }
  }
  if (kept.IsErrorSet()) throw kept;
}

}  // namespace

KWinMountMgrApi::KWinMountMgrApi(char const* name) : KBase(name, true) {}

void* KWinMountMgrApi::OpenMountMgr() const {
  SVC_FILE_HANDLE handle = SVC_INVALID_FILE_HANDLE;
  if (const uint32_t status = SvcExtOpenFile(kDevice, kOpenFlags, &handle)) {
    Raise(status, "KB::KWinMountMgrApi::OpenMountMgr", __LINE__);
  }
  return handle;
}

void KWinMountMgrApi::QueryMountPaths_All(std::vector<_tagMOUNT_INFO>& points) const {
  const KWinUtil::KWinHandle handle(OpenMountMgr());
  Log(kTraceMount, "Detecting volume mount paths for all volume devices ");
  Query(handle, std::u16string(), false, points);
}

void KWinMountMgrApi::QueryMountPaths_SymbolicLink(KString const& link,
                                                   std::vector<_tagMOUNT_INFO>& points) const {
  const KWinUtil::KWinHandle handle(OpenMountMgr());
  const std::u16string name = link.IsEmpty() ? std::u16string() : KernelMountPath(link);
  Log(kTraceMount, "Detecting volume mount paths for symbolic link ", link);
  Query(handle, name, true, points);
}

void KWinMountMgrApi::QueryMountPaths_DeviceName(KString const& volume,
                                                 std::vector<_tagMOUNT_INFO>& points) const {
  const KWinUtil::KWinHandle handle(OpenMountMgr());
  const std::u16string name = volume.IsEmpty() ? std::u16string() : KernelDevicePath(volume);
  Log(kTraceMount, "Detecting volume mount paths for volume device ", volume);
  Query(handle, name, false, points);
}

void KWinMountMgrApi::AddVolumeMountPath(KString const& volume, KString const& mountPath) const {
  const KWinUtil::KWinHandle handle(OpenMountMgr());
  Add(handle, volume, mountPath);
}

void KWinMountMgrApi::DeleteVolumeMountPath(KString const& volume, KString const& link) const {
  const KWinUtil::KWinHandle handle(OpenMountMgr());
  Delete(handle, volume, link);
}

void KWinMountMgrApi::DeleteAllVolumeMountPaths(KString const& volume) const {
  const KWinUtil::KWinHandle handle(OpenMountMgr());
  std::vector<_tagMOUNT_INFO> deleted;
  DeleteAll(handle, volume, deleted);
}

void KWinMountMgrApi::SetVolumeGuid(KString const& volume, KString const& guidPath) const {
  const KWinUtil::KWinHandle handle(OpenMountMgr());
  std::vector<_tagMOUNT_INFO> deleted;
  try {
    DeleteAll(handle, volume, deleted);
    Add(handle, volume, guidPath);
  } catch (KError const&) {
    // A volume left without its links is reached by nothing: it gets them back.
    for (_tagMOUNT_INFO const& point : deleted) {
      try {
        CreatePoint(handle, WideText(point.symbolicName), WideText(point.deviceName));
      } catch (KError const& error) {
        Log(TRACE_CRITICAL, "Failed to restore point ", point.symbolicName, " ", error);
      }
    }
    throw;
  }
}

KString KWinMountMgrApi::AssignDriveLetter(KString const& volume) const {
  std::vector<_tagMOUNT_INFO> points;
  QueryMountPaths_All(points);
  bool used[26] = {};
  for (_tagMOUNT_INFO const& point : points) {
    const std::u16string link = WideText(point.symbolicName);
    if (!ContainsFolded(link, u"DosDevices") || link.size() < 13) continue;
    const char16_t letter = FoldedUnit(link[12]);
    if (letter >= u'a' && letter <= u'z') used[letter - u'a'] = true;
  }
  for (char letter = 'Z'; letter >= 'C'; --letter) {
    if (used[letter - 'A']) continue;
    const KString root(std::string{letter, ':', '\\'});
    AddVolumeMountPath(volume, root);
    return root;
  }
  Raise(kNoFreeLetter, "KB::KWinMountMgrApi::AssignDriveLetter", __LINE__);
}

void KWinMountMgrApi::ConvertStringIdentifierToBinary(KString const& text,
                                                      std::vector<unsigned char>& bytes) {
  const std::u16string wide = WideText(text);
  if (!StartsFolded(wide, u"DMIO:ID:")) {
    if (KLog* logger = SvcGetGlobalLogger()) {
      *logger << TRACE_CRITICAL << "Unsupported string passed to ConvertStringIdentifierToBinary"
              << text << KLogTypes::ENDL;
    }
    Raise(SVC_NOT_SUPPORTED, "KB::KWinMountMgrApi::ConvertStringIdentifierToBinary", __LINE__);
  }
  const std::vector<unsigned char> id = MountMgr::DmioIdentifier(
      KWinUtil::GuidFromString(KString(static_cast<char const*>(text) + 8)));
  bytes.insert(bytes.end(), id.begin(), id.end());
}

}  // namespace KB
