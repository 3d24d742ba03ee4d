// The stand-in's shell: the special folders the world's "shell" file names, the link object
// that keeps a link file in the world's text form, and the change notifications it records.
#include "w32sim/shell.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "com_int.h"
#include "w32sim_int.h"

using namespace w32sim;

struct ITEMIDLIST {
  std::u16string path;
  bool hasPath = false;
};

namespace {

constexpr char kShellFile[] = "shell";
constexpr char kLinkSection[] = "link";
constexpr char kTarget[] = "target";
constexpr char kDescription[] = "description";
constexpr char kWorkingDirectory[] = "workingDirectory";
// A link file is never this long.
constexpr DWORD kMostLinkBytes = 64 * 1024;

std::atomic<uint32_t> gItemLists{0};

// Copies `text` whole into `buffer` of `units`, or as much as fits, terminated, as the shell
// does; E_INVALIDARG for no buffer.
HRESULT CopyOut(const std::u16string& text, LPWSTR buffer, int units) {
  if (buffer == nullptr || units <= 0) return E_INVALIDARG;
  const size_t count = std::min(text.size(), static_cast<size_t>(units) - 1);
  text.copy(buffer, count);
  buffer[count] = u'\0';
  return S_OK;
}

// Logs a call of the link object and answers its armed fault.
HRESULT Enter(std::string_view call) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return static_cast<HRESULT>(EnterCall(call));
}

HRESULT FromLastError() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : static_cast<HRESULT>(0x80070000 | (error & 0xFFFF));
}

// One link: the link object and its file interface share its reference count.
class ShellLink final : public IShellLinkW, public IPersistFile, public RefCounted {
 public:
  // IUnknown, for both interfaces.
  HRESULT QueryInterface(const GUID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (const HRESULT fault = Enter("IShellLinkW::QueryInterface"); fault != S_OK) return fault;
    if (SameGuid(iid, IID_IShellLinkW)) {
      *object = static_cast<IShellLinkW*>(this);
    } else if (SameGuid(iid, IID_IPersistFile)) {
      *object = static_cast<IPersistFile*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddReference();
    return S_OK;
  }
  ULONG AddRef() override { return AddReference(); }
  ULONG Release() override { return ReleaseReference(); }

  // IShellLinkW
  HRESULT GetPath(LPWSTR file, int units, WIN32_FIND_DATAW*, DWORD) override {
    return CopyOut(target_, file, units);
  }
  HRESULT GetIDList(LPITEMIDLIST*) override { return E_NOTIMPL; }
  HRESULT SetIDList(LPCITEMIDLIST) override { return E_NOTIMPL; }
  HRESULT GetDescription(LPWSTR name, int units) override {
    return CopyOut(description_, name, units);
  }
  HRESULT SetDescription(LPCWSTR name) override {
    return Set("IShellLinkW::SetDescription", name, &description_);
  }
  HRESULT GetWorkingDirectory(LPWSTR directory, int units) override {
    return CopyOut(workingDirectory_, directory, units);
  }
  HRESULT SetWorkingDirectory(LPCWSTR directory) override {
    return Set("IShellLinkW::SetWorkingDirectory", directory, &workingDirectory_);
  }
  HRESULT GetArguments(LPWSTR, int) override { return E_NOTIMPL; }
  HRESULT SetArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT GetHotkey(WORD*) override { return E_NOTIMPL; }
  HRESULT SetHotkey(WORD) override { return E_NOTIMPL; }
  HRESULT GetShowCmd(int*) override { return E_NOTIMPL; }
  HRESULT SetShowCmd(int) override { return E_NOTIMPL; }
  HRESULT GetIconLocation(LPWSTR, int, int*) override { return E_NOTIMPL; }
  HRESULT SetIconLocation(LPCWSTR, int) override { return E_NOTIMPL; }
  HRESULT SetRelativePath(LPCWSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT Resolve(HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT SetPath(LPCWSTR file) override { return Set("IShellLinkW::SetPath", file, &target_); }

  // IPersistFile
  HRESULT GetClassID(GUID* classId) override {
    if (classId == nullptr) return E_POINTER;
    *classId = CLSID_ShellLink;
    return S_OK;
  }
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(LPCOLESTR file, DWORD) override {
    if (file == nullptr) return E_POINTER;
    if (const HRESULT fault = Enter("IPersistFile::Load"); fault != S_OK) return fault;
    std::string bytes;
    if (const HRESULT read = ReadLink(file, &bytes); read != S_OK) return read;
    TextFile link;
    if (!ParseTextFile(bytes, &link) || link.Find(kLinkSection) == nullptr ||
        !Utf16FromWtf8(link.Value(kLinkSection, kTarget), &target_) ||
        !Utf16FromWtf8(link.Value(kLinkSection, kDescription), &description_) ||
        !Utf16FromWtf8(link.Value(kLinkSection, kWorkingDirectory), &workingDirectory_)) {
      return static_cast<HRESULT>(0x80070000 | ERROR_INVALID_DATA);
    }
    file_ = file;
    return S_OK;
  }
  HRESULT Save(LPCOLESTR file, BOOL remember) override {
    if (file == nullptr && file_.empty()) return E_INVALIDARG;
    if (const HRESULT fault = Enter("IPersistFile::Save"); fault != S_OK) return fault;
    const std::u16string path = file != nullptr ? std::u16string(file) : file_;
    TextFile link;
    link.sections.push_back({kLinkSection,
                             {{kTarget, Wtf8FromUtf16(target_)},
                              {kDescription, Wtf8FromUtf16(description_)},
                              {kWorkingDirectory, Wtf8FromUtf16(workingDirectory_)}}});
    if (const HRESULT written = WriteLink(path, FormatTextFile(link)); written != S_OK) {
      return written;
    }
    if (remember != FALSE) file_ = path;
    return S_OK;
  }
  HRESULT SaveCompleted(LPCOLESTR) override { return S_OK; }
  HRESULT GetCurFile(LPOLESTR*) override { return E_NOTIMPL; }

 private:
  static HRESULT Set(std::string_view call, LPCWSTR text, std::u16string* field) {
    if (const HRESULT fault = Enter(call); fault != S_OK) return fault;
    *field = text != nullptr ? std::u16string(text) : std::u16string();
    return S_OK;
  }
  // The whole file through the stand-in's own calls, flushed before it counts as saved.
  static HRESULT WriteLink(const std::u16string& path, const std::string& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FromLastError();
    DWORD written = 0;
    const bool whole = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                 nullptr) != FALSE &&
                       written == bytes.size() && FlushFileBuffers(file) != FALSE;
    const HRESULT result = whole ? S_OK : FromLastError();
    (void)CloseHandle(file);
    return result;
  }
  static HRESULT ReadLink(LPCOLESTR path, std::string* bytes) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FromLastError();
    bytes->resize(kMostLinkBytes);
    DWORD read = 0;
    const BOOL done = ReadFile(file, bytes->data(), kMostLinkBytes, &read, nullptr);
    // A file that fills the buffer is no link the shell wrote.
    const HRESULT result = done == FALSE ? FromLastError()
                           : read < kMostLinkBytes
                               ? S_OK
                               : static_cast<HRESULT>(0x80070000 | ERROR_INVALID_DATA);
    (void)CloseHandle(file);
    bytes->resize(read);
    return result;
  }

  std::u16string target_;
  std::u16string description_;
  std::u16string workingDirectory_;
  std::u16string file_;  // the remembered name
};

}  // namespace

namespace w32sim {

HRESULT CreateShellObject(const GUID& classId, const GUID& interfaceId, void** object) {
  if (!SameGuid(classId, CLSID_ShellLink)) return REGDB_E_CLASSNOTREG;
  auto* link = new ShellLink;
  if (SameGuid(interfaceId, IID_IShellLinkW)) {
    *object = static_cast<IShellLinkW*>(link);
    return S_OK;
  }
  if (SameGuid(interfaceId, IID_IPersistFile)) {
    *object = static_cast<IPersistFile*>(link);
    return S_OK;
  }
  link->Release();
  return E_NOINTERFACE;
}

}  // namespace w32sim

HRESULT SHGetSpecialFolderLocation(HWND, int folder, LPITEMIDLIST* list) {
  if (list == nullptr) return E_INVALIDARG;
  *list = nullptr;
  const std::lock_guard<std::mutex> lock(WorldLock());
  if (const DWORD fault = EnterCall("SHGetSpecialFolderLocation"); fault != ERROR_SUCCESS) {
    return static_cast<HRESULT>(fault);
  }
  const Section* folders = CurrentWorld().files[kShellFile].Find("folders");
  if (folders == nullptr) return E_INVALIDARG;
  for (const Entry& entry : folders->entries) {
    uint32_t number = 0;
    if (!ParseNumber(entry.key, &number) || number != static_cast<uint32_t>(folder)) continue;
    auto found = std::make_unique<ITEMIDLIST>();
    if (!Utf16FromWtf8(entry.value, &found->path)) return E_INVALIDARG;
    found->hasPath = !found->path.empty();
    *list = found.release();
    ++gItemLists;
    return S_OK;
  }
  return E_INVALIDARG;
}

BOOL SHGetPathFromIDListW(LPCITEMIDLIST list, LPWSTR path) {
  if (list == nullptr || path == nullptr) return FALSE;
  {
    const std::lock_guard<std::mutex> lock(WorldLock());
    if (EnterCall("SHGetPathFromIDListW") != ERROR_SUCCESS) return FALSE;
  }
  if (!list->hasPath || list->path.size() >= MAX_PATH) return FALSE;
  return CopyOut(list->path, path, MAX_PATH) == S_OK ? TRUE : FALSE;
}

void ILFree(LPITEMIDLIST list) {
  if (list == nullptr) return;
  delete list;
  --gItemLists;
}

void SHChangeNotify(LONG event, UINT flags, LPCVOID first, LPCVOID) {
  if (flags != SHCNF_PATHW || first == nullptr) return;
  const char* kind = event == SHCNE_MKDIR ? "mkdir " : event == SHCNE_RMDIR ? "rmdir " : nullptr;
  if (kind == nullptr) return;
  const std::lock_guard<std::mutex> lock(WorldLock());
  (void)EnterCall("SHChangeNotify");
  CurrentWorld().shellNotifications.push_back(kind + Wtf8FromUtf16(static_cast<LPCWSTR>(first)));
}

DWORD W32SimShellNotifications(char* buffer, DWORD size) {
  const std::lock_guard<std::mutex> lock(WorldLock());
  return CopyLines(CurrentWorld().shellNotifications, buffer, size);
}

namespace w32sim {

DWORD CopyLines(const std::vector<std::string>& lines, char* buffer, DWORD size) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  const auto needed = static_cast<DWORD>(text.size() + 1);
  if (buffer != nullptr && size >= needed) std::memcpy(buffer, text.c_str(), needed);
  return needed;
}

}  // namespace w32sim

uint32_t W32SimItemListCount(void) {
  return gItemLists.load();
}
