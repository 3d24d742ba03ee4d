// Windows layer: the product's program groups and their items, and its desktop and start-up
// shortcuts, as shell links in the special folders of the current user or of all users. Names
// are relative paths below their folder, so a create or a recursive delete stays there. The
// kernel's file calls are this machine's in this build, so the folders are reached through the
// Windows calls themselves.
#include <cstdio>
#include <string>
#include <string_view>

#include "oswin_int.h"
#include "sup/link.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kMsgItemLinkPath = 0x28001E;
constexpr uint32_t kMsgLinkEnding = 0x28001F;
constexpr size_t kMostPathBytes = 1024;

enum class Folder { kPrograms, kDesktop, kStartup };

int FolderNumber(Folder folder, uint32_t common) {
  switch (folder) {
    case Folder::kPrograms:
      return common != 0 ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS;
    case Folder::kDesktop:
      return common != 0 ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOPDIRECTORY;
    case Folder::kStartup:
      break;
  }
  return common != 0 ? CSIDL_COMMON_STARTUP : CSIDL_STARTUP;
}

// A name below a special folder: not empty, no drive, no root, and no entry that is empty, "."
// or "..", so nothing it names lies outside the folder.
bool IsRelativeName(const char* name) {
  if (name == nullptr || *name == '\0' || std::string_view(name).find(':') != std::string::npos) {
    return false;
  }
  std::string_view rest(name);
  while (true) {
    const size_t end = rest.find_first_of("\\/");
    const std::string_view entry = rest.substr(0, end);
    if (entry.empty() || entry == "." || entry == "..") return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

uint32_t LastErrorStatus() {
  return SvcExtMapOsError(GetLastError(), SVC_OS_ERROR);
}

// A failing COM call of the shell as a status: a Windows error wrapped in it is mapped.
uint32_t ComStatus(HRESULT result) {
  const auto code = static_cast<uint32_t>(result);
  return code >> 16 == 0x8007 ? SvcExtMapOsError(code & 0xFFFF, SVC_OS_ERROR) : SVC_OS_ERROR;
}

// The special folder's path in UTF-8.
uint32_t FolderPath(Folder folder, uint32_t common, std::string* path) {
  LPITEMIDLIST list = nullptr;
  if (SHGetSpecialFolderLocation(nullptr, FolderNumber(folder, common), &list) != S_OK) {
    return SVC_WIN_NO_SPECIAL_FOLDER;
  }
  WCHAR wide[MAX_PATH] = {};
  const BOOL found = SHGetPathFromIDListW(list, wide);
  ILFree(list);
  if (found == FALSE) return SVC_WIN_FOLDER_WITHOUT_PATH;
  char utf8[kMostPathBytes];
  if (!oswin::NameFromWide(wide, utf8, sizeof utf8)) return SVC_WIN_FOLDER_WITHOUT_PATH;
  *path = utf8;
  return SVC_OK;
}

// The folder's path with the checked name below it.
uint32_t PathBelow(Folder folder, uint32_t common, const char* name, std::string* path) {
  if (!IsRelativeName(name)) return SVC_BAD_ARGUMENT;
  if (const uint32_t status = FolderPath(folder, common, path)) return status;
  path->append("\\").append(name);
  return SVC_OK;
}

// A program group item's link path, as the support catalog forms it.
uint32_t ItemLinkPath(const char* group, const char* item, uint32_t common, std::string* path) {
  std::string folder;
  if (!IsRelativeName(item)) return SVC_BAD_ARGUMENT;
  if (const uint32_t status = PathBelow(Folder::kPrograms, common, group, &folder)) return status;
  const char* format = SvcGetMessagePtr(kMsgItemLinkPath);
  char text[kMostPathBytes];
  const int length =
      std::snprintf(text, sizeof text, format != nullptr ? format : "", folder.c_str(), item);
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) return SVC_BAD_ARGUMENT;
  *path = text;
  return SVC_OK;
}

uint32_t ShortcutPath(Folder folder, const char* name, uint32_t common, std::string* path) {
  if (const uint32_t status = PathBelow(folder, common, name, path)) return status;
  const char* ending = SvcGetMessagePtr(kMsgLinkEnding);
  path->append(ending != nullptr ? ending : "");
  return SVC_OK;
}

// Null for text not given, as the link object takes it.
uint32_t Wide(const char* text, std::u16string* wide, const WCHAR** pointer) {
  *pointer = nullptr;
  if (text == nullptr) return SVC_OK;
  if (const uint32_t status = oswin::WideFromUtf8(text, wide)) return status;
  *pointer = wide->c_str();
  return SVC_OK;
}

// Writes the link: every set and the save are checked, so a link that was not written whole is
// reported, never taken for made.
uint32_t WriteLink(const std::string& path, const char* target, const char* description,
                   const char* workingDirectory) {
  std::u16string wideTarget, wideDescription, wideDirectory, widePath;
  const WCHAR* targetText = nullptr;
  const WCHAR* descriptionText = nullptr;
  const WCHAR* directoryText = nullptr;
  const WCHAR* pathText = nullptr;
  if (Wide(target, &wideTarget, &targetText) != SVC_OK ||
      Wide(description, &wideDescription, &descriptionText) != SVC_OK ||
      Wide(workingDirectory, &wideDirectory, &directoryText) != SVC_OK ||
      Wide(path.c_str(), &widePath, &pathText) != SVC_OK) {
    return SVC_BAD_ARGUMENT;
  }
  oswin::ComPtr<IShellLinkW> link;
  if (CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                       reinterpret_cast<void**>(link.Out())) != S_OK) {
    return SVC_WIN_NO_LINK_OBJECT;
  }
  for (const HRESULT set : {link->SetPath(targetText), link->SetDescription(descriptionText),
                            link->SetWorkingDirectory(directoryText)}) {
    if (set != S_OK) return ComStatus(set);
  }
  oswin::ComPtr<IPersistFile> file;
  if (link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(file.Out())) != S_OK)
    return SVC_WIN_NO_LINK_OBJECT;
  const HRESULT saved = file->Save(pathText, TRUE);
  return saved == S_OK ? SVC_OK : ComStatus(saved);
}

void Notify(LONG event, const std::string& path) {
  std::u16string wide;
  if (oswin::WideFromUtf8(path.c_str(), &wide) == SVC_OK) {
    SHChangeNotify(event, SHCNF_PATHW, wide.c_str(), nullptr);
  }
}

// Creates the directory and every missing one above it below the folder.
uint32_t CreateFolders(const std::string& folder, const char* name) {
  std::string path = folder;
  std::string_view rest(name);
  while (!rest.empty()) {
    const size_t end = rest.find_first_of("\\/");
    path.append("\\").append(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::u16string wide;
    if (const uint32_t status = oswin::WideFromUtf8(path.c_str(), &wide)) return status;
    if (CreateDirectoryW(wide.c_str(), nullptr) != FALSE) continue;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (error != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return SvcExtMapOsError(error, SVC_OS_ERROR);
    }
  }
  return SVC_OK;
}

// Deletes a directory, with everything inside first where `recursive`: a link inside goes as
// itself, never the directory it leads to. The first failure ends the walk.
uint32_t DeleteFolder(const std::u16string& path, bool recursive) {
  if (recursive) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((path + u"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
      return LastErrorStatus();
    }
    uint32_t status = SVC_OK;
    for (BOOL more = search != INVALID_HANDLE_VALUE ? TRUE : FALSE;
         more != FALSE && status == SVC_OK; more = FindNextFileW(search, &found)) {
      const std::u16string name = found.cFileName;
      if (name == u"." || name == u"..") continue;
      const std::u16string entry = path + u"\\" + name;
      const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (directory && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        status = DeleteFolder(entry, true);
      } else if ((directory ? RemoveDirectoryW(entry.c_str()) : DeleteFileW(entry.c_str())) ==
                 FALSE) {
        status = LastErrorStatus();
      }
    }
    if (search != INVALID_HANDLE_VALUE) (void)FindClose(search);
    if (status != SVC_OK) return status;
  }
  return RemoveDirectoryW(path.c_str()) != FALSE ? SVC_OK : LastErrorStatus();
}

uint32_t DeleteLinkFile(const std::string& path) {
  std::u16string wide;
  if (const uint32_t status = oswin::WideFromUtf8(path.c_str(), &wide)) return status;
  return DeleteFileW(wide.c_str()) != FALSE ? SVC_OK : LastErrorStatus();
}

// 0 when the link file exists, 16 when it does not.
uint32_t LinkExists(const std::string& path) {
  std::u16string wide;
  if (const uint32_t status = oswin::WideFromUtf8(path.c_str(), &wide)) return status;
  return GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES ? SVC_OK : SVC_NO_ENTRY;
}

uint32_t CreateShortcut(Folder folder, const char* target, const char* workingDirectory,
                        const char* name, const char* description, uint32_t common) {
  std::string path;
  if (const uint32_t status = ShortcutPath(folder, name, common, &path)) return status;
  return WriteLink(path, target, description, workingDirectory);
}

// 0 at once for a shortcut that is not there.
uint32_t DeleteShortcut(Folder folder, const char* name, uint32_t common) {
  std::string path;
  if (const uint32_t status = ShortcutPath(folder, name, common, &path)) return status;
  return LinkExists(path) != SVC_OK ? SVC_OK : DeleteLinkFile(path);
}

}  // namespace

uint32_t OsdCreateProgramGroup(const char* group, uint32_t common) {
  std::string folder;
  if (!IsRelativeName(group)) return SVC_BAD_ARGUMENT;
  if (const uint32_t status = FolderPath(Folder::kPrograms, common, &folder)) return status;
  if (const uint32_t status = CreateFolders(folder, group)) return status;
  Notify(SHCNE_MKDIR, folder + "\\" + group);
  return SVC_OK;
}

uint32_t OsdDeleteProgramGroup(const char* group, uint32_t common, uint32_t flags) {
  std::string path;
  if (const uint32_t status = PathBelow(Folder::kPrograms, common, group, &path)) return status;
  std::u16string wide;
  if (const uint32_t status = oswin::WideFromUtf8(path.c_str(), &wide)) return status;
  if (const uint32_t status = DeleteFolder(wide, flags != 0)) return status;
  Notify(SHCNE_RMDIR, path);
  return SVC_OK;
}

uint32_t OsdCreateProgramGroupItem(const char* group, const char* target, const char* item,
                                   const char* workingDirectory, uint32_t common) {
  std::string path;
  if (const uint32_t status = ItemLinkPath(group, item, common, &path)) return status;
  return WriteLink(path, target, "", workingDirectory);
}

uint32_t OsdDeleteProgramGroupItem(const char* group, const char* item, uint32_t common) {
  std::string path;
  if (const uint32_t status = ItemLinkPath(group, item, common, &path)) return status;
  return DeleteLinkFile(path);
}

uint32_t OsdCreateDesktopLink(const char* target, const char* workingDirectory, const char* name,
                              const char* description, uint32_t common) {
  return CreateShortcut(Folder::kDesktop, target, workingDirectory, name, description, common);
}

uint32_t OsdDeleteDesktopLink(const char* name, uint32_t common) {
  return DeleteShortcut(Folder::kDesktop, name, common);
}

uint32_t OsdCreateStartupLink(const char* target, const char* workingDirectory, const char* name,
                              const char* description, uint32_t common) {
  return CreateShortcut(Folder::kStartup, target, workingDirectory, name, description, common);
}

uint32_t OsdDeleteStartupLink(const char*, const char* name, uint32_t common) {
  return DeleteShortcut(Folder::kStartup, name, common);
}

uint32_t OsdDoesStartupLinkExist(const char*, const char* name, uint32_t common) {
  std::string path;
  if (const uint32_t status = ShortcutPath(Folder::kStartup, name, common, &path)) return status;
  return LinkExists(path);
}
