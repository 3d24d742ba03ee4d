// The registry class "regObj" of the Windows build: each object holds at most one open key and
// a multi-string buffer, and each member is a thin layer over the Windows layer's registry
// calls, whose status it hands back to the script. Paths and names that do not fit the
// object's buffers whole are refused, never cut: a cut path would name another key.
#include <w32sim/registry.h>

#include <cstddef>
#include <cstring>

#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrregclass_int.h"
#include "sup/memory.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace {

constexpr uint32_t kNameBytes = 1024;
constexpr uint32_t kMachineBytes = 256;
constexpr uint32_t kMultiBytes = 4096;
// A stored list read back: every UTF-16 unit of a list that fits takes at most three bytes.
constexpr uint32_t kReadBytes = 3 * kMultiBytes + 1;

struct RegObject {
  _tagSCR_OBJECT header;
  TRACE_MESSAGE traceClass;
  SVC_HKEY root;
  SVC_HKEY key;
  uint32_t options;
  uint32_t keyIsOpen;
  uint32_t multiLength;
  uint32_t disposition;
  char machine[kMachineBytes];
  char path[kNameBytes];  // of the last createKey or deleteKey, which deleteKey alone reads
  char name[kNameBytes];  // what the enumerations and setValueMultiString leave
  char multi[kMultiBytes];
};

SVC_HKEY Root(HKEY key) {
  return reinterpret_cast<SVC_HKEY>(key);
}

SCR_VALUE_MAP const kOptionNames[] = {
    {0, "non-volatile"}, {1, "volatile"}, {REG_OPTION_BACKUP_RESTORE, "backup"}, {0, nullptr}};

struct RootName {
  char const* text;
  HKEY key;
};

uint32_t RootFromName(char const* text, SVC_HKEY* root) {
  RootName const names[] = {{"HKLM", HKEY_LOCAL_MACHINE}, {"HKCU", HKEY_CURRENT_USER}};
  for (RootName const& entry : names) {
    if (std::strcmp(text, entry.text) == 0) {
      *root = Root(entry.key);
      return SVC_OK;
    }
  }
  return SCR_NOT_IN_MAP;
}

char const* NameOfRoot(SVC_HKEY root) {
  return root == Root(HKEY_CURRENT_USER) ? "HKCU" : "HKLM";
}

template <size_t N>
uint32_t CopyWhole(char (&to)[N], char const* from) {
  size_t const length = std::strlen(from);
  if (length >= N) return SVC_WIN_BUFFER_TOO_SMALL;
  std::memcpy(to, from, length + 1);
  return SVC_OK;
}

// The list of one text; 85 as an append gives when it does not fit.
uint32_t SetSingleText(RegObject* object, char const* text) {
  char list[kMultiBytes] = {};
  uint32_t const status = SvcExtRegAppendToMultiString(object->traceClass, text, kMultiBytes, list);
  if (status != SVC_OK) return status;
  std::memcpy(object->multi, list, kMultiBytes);
  return SVC_OK;
}

// The text at the index of a list ended inside its buffer; null past the end.
char const* TextAt(char const* multi, int32_t index) {
  if (index < 0) return nullptr;
  char const* at = multi;
  for (int32_t i = 0; *at != '\0'; ++i) {
    if (i == index) return at;
    at += std::strlen(at) + 1;
  }
  return nullptr;
}

// A path that is empty or only separators names the root itself.
bool NamesARoot(char const* path) {
  return path[std::strspn(path, "\\")] == '\0';
}

class Call {
 public:
  Call(_tagSCR_CONTEXT* context, _tagVariant* variants)
      : context_(context), object_(static_cast<RegObject*>(variants[0].value.pointer)) {
    if (SeGetNumberOfParameters(context, &count_) != SVC_OK) count_ = 0;
  }

  RegObject* object() const { return object_; }
  uint32_t count() const { return count_; }
  TRACE_MESSAGE trace() const { return object_->traceClass; }

  uint32_t Text(uint32_t index, char const** text) const {
    *text = "";
    uint32_t const status = SeGetStringParameter(context_, index, text);
    if (status == SVC_OK && *text == nullptr) *text = "";
    return status;
  }
  uint32_t Number(uint32_t index, int32_t* value) const {
    *value = 0;
    return SeGetNumberParameter(context_, index, value);
  }
  uint32_t Result(int32_t value) const { return SeSetNumberResult(context_, value); }
  uint32_t Result(char const* text) const { return SeSetStringResult(context_, text); }

  // Closes the key that is open, if any.
  uint32_t CloseKey() const {
    if (object_->keyIsOpen == 0) return SVC_OK;
    uint32_t const status = SvcExtRegCloseKey(trace(), object_->key);
    if (status != SVC_OK) return status;
    object_->key = nullptr;
    object_->keyIsOpen = 0;
    return SVC_OK;
  }

  // [machine,] root name, path: the root and the machine set, the path handed out.
  uint32_t KeyParameters(char const** path) const {
    if (count_ != 2 && count_ != 3) return SCR_BAD_ADDRESS;
    uint32_t const first = count_ - 2;
    char const* machine = "";
    char const* rootName = nullptr;
    uint32_t status = first == 1 ? Text(0, &machine) : SVC_OK;
    if (status == SVC_OK) status = Text(first, &rootName);
    if (status == SVC_OK) status = Text(first + 1, path);
    if (status != SVC_OK) return status;
    SVC_HKEY root = nullptr;
    status = RootFromName(rootName, &root);
    if (status != SVC_OK) return status;
    char machineCopy[kMachineBytes];
    status = CopyWhole(machineCopy, machine);
    if (status != SVC_OK) return status;
    status = CloseKey();
    if (status != SVC_OK) return status;
    object_->root = root;
    std::memcpy(object_->machine, machineCopy, sizeof machineCopy);
    return SVC_OK;
  }

  uint32_t NeedsKey() const {
    return object_->keyIsOpen != 0 ? uint32_t{SVC_OK} : uint32_t{SCR_NOT_IN_MAP};
  }

 private:
  _tagSCR_CONTEXT* context_;
  RegObject* object_;
  uint32_t count_ = 0;
};

uint32_t RootKey(Call const& call) {
  if (call.count() == 0) return call.Result(NameOfRoot(call.object()->root));
  char const* text = nullptr;
  uint32_t status = call.Text(0, &text);
  if (status == SVC_OK) status = RootFromName(text, &call.object()->root);
  return status;
}

uint32_t KeyName(Call const& call) {
  if (call.count() == 0) return call.Result(call.object()->name);
  char const* text = nullptr;
  uint32_t const status = call.Text(0, &text);
  return status != SVC_OK ? status : CopyWhole(call.object()->name, text);
}

uint32_t MultiString(Call const& call) {
  if (call.count() > 1) return SVC_BAD_ARGUMENT;
  if (call.count() == 0) return call.Result(call.object()->multi);
  char const* text = nullptr;
  uint32_t const status = call.Text(0, &text);
  return status != SVC_OK ? status : SetSingleText(call.object(), text);
}

uint32_t Options(Call const& call) {
  if (call.count() > 1) return SVC_BAD_ARGUMENT;
  if (call.count() == 0) {
    char const* text = "";
    uint32_t const status = SeMapToString(call.object()->options, kOptionNames, &text);
    if (status != SVC_OK) return status;
    return call.Result(text);
  }
  char const* text = nullptr;
  uint32_t const status = call.Text(0, &text);
  return status != SVC_OK ? status : SeMapFromString(text, kOptionNames, &call.object()->options);
}

uint32_t ErrorMask(Call const& call) {
  if (call.count() > 1) return SVC_BAD_ARGUMENT;
  if (call.count() == 0) return call.Result(static_cast<int32_t>(call.object()->traceClass));
  int32_t value = 0;
  uint32_t const status = call.Number(0, &value);
  if (status == SVC_OK) call.object()->traceClass = static_cast<TRACE_MESSAGE>(value);
  return status;
}

uint32_t OpenKey(Call const& call) {
  char const* path = nullptr;
  uint32_t status = call.KeyParameters(&path);
  if (status != SVC_OK) return status;
  RegObject* object = call.object();
  status = SvcExtRegOpenKeyEx(call.trace(), object->machine, object->root, path, 0, &object->key);
  if (status == SVC_OK) object->keyIsOpen = 1;
  return status;
}

uint32_t CreateKey(Call const& call) {
  char const* path = nullptr;
  uint32_t status = call.KeyParameters(&path);
  if (status != SVC_OK) return status;
  RegObject* object = call.object();
  status = CopyWhole(object->path, path);
  if (status != SVC_OK) return status;
  uint32_t disposition = 0;
  status = SvcExtRegCreateKeyEx(call.trace(), object->machine, object->root, object->path, 0,
                                object->options, &disposition, &object->key);
  if (status != SVC_OK) return status;
  object->disposition = disposition;
  object->keyIsOpen = 1;
  return SVC_OK;
}

// Without a parameter the path of the last createKey or deleteKey, with one that path below
// the object's root, with two the path below the named root.
uint32_t DeleteKey(Call const& call) {
  if (call.count() > 2) return SCR_BAD_ADDRESS;
  RegObject* object = call.object();
  char const* path = object->path;
  SVC_HKEY root = object->root;
  uint32_t status = SVC_OK;
  if (call.count() == 2) {
    char const* rootName = nullptr;
    status = call.Text(0, &rootName);
    if (status == SVC_OK) status = RootFromName(rootName, &root);
  }
  if (status == SVC_OK && call.count() > 0) status = call.Text(call.count() - 1, &path);
  if (status != SVC_OK) return status;
  if (NamesARoot(path)) return SVC_BAD_ARGUMENT;
  char copy[kNameBytes];
  status = CopyWhole(copy, path);
  if (status != SVC_OK) return status;
  status = call.CloseKey();
  if (status != SVC_OK) return status;
  object->root = root;
  std::memcpy(object->path, copy, sizeof copy);
  return SvcExtRegDeleteKey(call.trace(), object->root, object->path);
}

uint32_t Enumerate(Call const& call, bool values) {
  uint32_t status = call.NeedsKey();
  int32_t index = 0;
  if (status == SVC_OK) status = call.Number(0, &index);
  if (status != SVC_OK) return status;
  RegObject* object = call.object();
  auto const at = static_cast<uint32_t>(index);
  return values ? SvcExtRegEnumValue(call.trace(), object->key, at, kNameBytes, object->name)
                : SvcExtRegEnumKey(call.trace(), object->key, at, kNameBytes, object->name);
}

// The texts of the first parameters, as many as asked; a key must be open.
uint32_t Texts(Call const& call, uint32_t count, char const** texts) {
  uint32_t status = call.NeedsKey();
  for (uint32_t i = 0; i < count && status == SVC_OK; ++i) status = call.Text(i, &texts[i]);
  return status;
}

uint32_t GetDword(Call const& call, bool sub) {
  char const* texts[2] = {};
  uint32_t status = Texts(call, sub ? 2 : 1, texts);
  if (status != SVC_OK) return status;
  uint32_t value = 0;
  status =
      sub ? SvcExtRegGetSubValueDword(call.trace(), call.object()->key, texts[0], texts[1], &value)
          : SvcExtRegGetValueDword(call.trace(), call.object()->key, texts[0], &value);
  if (status != SVC_OK) return status;
  return call.Result(static_cast<int32_t>(value));
}

uint32_t SetDword(Call const& call, bool sub) {
  char const* texts[2] = {};
  uint32_t status = Texts(call, sub ? 2 : 1, texts);
  int32_t value = 0;
  if (status == SVC_OK) status = call.Number(sub ? 2 : 1, &value);
  if (status != SVC_OK) return status;
  auto const number = static_cast<uint32_t>(value);
  return sub ? SvcExtRegSetSubValueDword(call.trace(), call.object()->key, texts[0], texts[1],
                                         number)
             : SvcExtRegSetValueDword(call.trace(), call.object()->key, texts[0], number);
}

uint32_t GetString(Call const& call, bool sub) {
  char const* texts[2] = {};
  uint32_t status = Texts(call, sub ? 2 : 1, texts);
  if (status != SVC_OK) return status;
  char value[kMultiBytes] = {};
  status =
      sub ? SvcExtRegGetSubValueString(call.trace(), call.object()->key, texts[0], texts[1],
                                       kMultiBytes, value)
          : SvcExtRegGetValueString(call.trace(), call.object()->key, texts[0], kMultiBytes, value);
  if (status != SVC_OK) return status;
  return call.Result(value);
}

uint32_t SetString(Call const& call, bool sub) {
  char const* texts[3] = {};
  uint32_t status = Texts(call, sub ? 3 : 2, texts);
  if (status != SVC_OK) return status;
  return sub ? SvcExtRegSetSubValueString(call.trace(), call.object()->key, texts[0], texts[1],
                                          texts[2])
             : SvcExtRegSetValueString(call.trace(), call.object()->key, texts[0], texts[1]);
}

// A stored list that does not fit the object's buffer whole is refused and nothing is copied.
uint32_t GetMultiString(Call const& call) {
  char const* texts[1] = {};
  uint32_t status = Texts(call, 1, texts);
  int32_t index = 0;
  if (status == SVC_OK && call.count() > 1) status = call.Number(1, &index);
  if (status != SVC_OK) return status;
  RegObject* object = call.object();
  char* read = nullptr;
  status = SvcAllocateMemory(kReadBytes, 0, "Scr: Registry List", reinterpret_cast<void**>(&read));
  if (status != SVC_OK) return status;
  uint32_t units = 0;
  status =
      SvcExtRegGetValueMultiString(call.trace(), object->key, texts[0], kReadBytes, &units, read);
  uint32_t const bytes = status == SVC_OK ? SvcExtRegGetMultiStringLength(read) : 0;
  if (status == SVC_OK && (units > kMultiBytes || bytes > kMultiBytes)) status = SVC_WIN_REGISTRY;
  if (status == SVC_OK) {
    std::memcpy(object->multi, read, bytes);
    object->multiLength = bytes;
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(read));
  if (status != SVC_OK) return status;
  char const* text = TextAt(object->multi, index);
  if (call.count() == 1 && text == nullptr) text = "";
  if (text == nullptr) {
    status = call.Result("");
    return status != SVC_OK ? status : SVC_NOT_FOUND;
  }
  return call.Result(text);
}

// The name is needed, the text is not: a call without the name is refused like any member
// short of a parameter.
uint32_t SetMultiString(Call const& call) {
  char const* texts[2] = {};
  uint32_t status = Texts(call, call.count() > 1 ? 2 : 1, texts);
  if (status != SVC_OK) return status;
  RegObject* object = call.object();
  status = CopyWhole(object->name, texts[0]);
  if (status == SVC_OK && call.count() > 1) status = SetSingleText(object, texts[1]);
  if (status != SVC_OK) return status;
  return SvcExtRegSetValueMultiString(call.trace(), object->key, object->name, object->multi);
}

uint32_t AppendToMultiString(Call const& call) {
  char const* text = nullptr;
  uint32_t const status = call.Text(0, &text);
  if (status != SVC_OK) return status;
  return SvcExtRegAppendToMultiString(call.trace(), text, kMultiBytes, call.object()->multi);
}

uint32_t DeleteValue(Call const& call) {
  char const* texts[1] = {};
  uint32_t const status = Texts(call, 1, texts);
  return status != SVC_OK ? status
                          : SvcExtRegDeleteValue(call.trace(), call.object()->key, texts[0]);
}

void Initialize(RegObject* object) {
  object->traceClass = TRACE_CRITICAL;
  object->root = Root(HKEY_LOCAL_MACHINE);
  object->key = nullptr;
  object->options = 0;
  object->keyIsOpen = 0;
  object->multiLength = 0;
  object->disposition = 0;
  object->machine[0] = '\0';
  object->path[0] = '\0';
  object->name[0] = '\0';
  std::memset(object->multi, 0, sizeof object->multi);
}

}  // namespace

uint32_t PrvRegClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = sizeof(RegObject);
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
      Initialize(static_cast<RegObject*>(variants[0].value.pointer));
      return SVC_OK;
    case SCR_CLASS_DESTRUCT:
      return Call(context, variants).CloseKey();
    default:
      return SVC_NOT_HANDLED;
  }
}

uint32_t PrvRegMember(uint32_t member, _tagSCR_CONTEXT* context, _tagVariant* variants) {
  Call const call(context, variants);
  RegObject* object = call.object();
  switch (member) {
    case SCR_REG_ROOT_KEY:
      return RootKey(call);
    case SCR_REG_KEY_NAME:
      return KeyName(call);
    case SCR_REG_MULTI_STRING:
      return MultiString(call);
    case SCR_REG_KEY_IS_OPEN:
      return call.Result(static_cast<int32_t>(object->keyIsOpen));
    case SCR_REG_MULTI_STRING_UNITS:
      object->multiLength = SvcExtRegGetMultiStringLength(object->multi);
      return call.Result(static_cast<int32_t>(object->multiLength));
    case SCR_REG_DISPOSITION:
      return call.Result(static_cast<int32_t>(object->disposition));
    case SCR_REG_OPTIONS:
      return Options(call);
    case SCR_REG_ERROR_MASK:
      return ErrorMask(call);
    case SCR_REG_OPEN_KEY:
      return OpenKey(call);
    case SCR_REG_CLOSE_KEY:
      return call.CloseKey();
    case SCR_REG_CREATE_KEY:
      return CreateKey(call);
    case SCR_REG_DELETE_KEY:
      return DeleteKey(call);
    case SCR_REG_ENUM_KEY:
      return Enumerate(call, false);
    case SCR_REG_ENUM_VALUE:
      return Enumerate(call, true);
    case SCR_REG_GET_VALUE_DWORD:
      return GetDword(call, false);
    case SCR_REG_SET_VALUE_DWORD:
      return SetDword(call, false);
    case SCR_REG_GET_SUB_VALUE_DWORD:
      return GetDword(call, true);
    case SCR_REG_SET_SUB_VALUE_DWORD:
      return SetDword(call, true);
    case SCR_REG_GET_VALUE_STRING:
      return GetString(call, false);
    case SCR_REG_SET_VALUE_STRING:
      return SetString(call, false);
    case SCR_REG_GET_SUB_VALUE_STRING:
      return GetString(call, true);
    case SCR_REG_SET_SUB_VALUE_STRING:
      return SetString(call, true);
    case SCR_REG_GET_VALUE_MULTI_STRING:
      return GetMultiString(call);
    case SCR_REG_SET_VALUE_MULTI_STRING:
      return SetMultiString(call);
    case SCR_REG_APPEND_TO_MULTI_STRING:
      return AppendToMultiString(call);
    case SCR_REG_DELETE_VALUE:
      return DeleteValue(call);
    default:
      return SVC_NOT_SUPPORTED;
  }
}
