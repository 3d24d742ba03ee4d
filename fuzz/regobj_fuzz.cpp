// Fuzzes the script registry class "regObj" of the Windows build through the engine's call
// interface, on a world of the stand-in whose registry file comes from the input: a hand-built
// image makes one object and calls its members with parameter lists of any count and kind the
// input chooses (so counts the compiler would refuse reach the members too). After each call a
// checker class of the target's own sees the call's status and results: a text result stays
// within the object's buffer, the flags and counts keep their ranges. Releasing the run's
// context closes the object's key, and the registry the members left reads back as a world.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_script.h"
#include "scr/hostcall.h"
#include "scr/script.h"
#include "screngine_int.h"
#include "script_image.h"
#include "sup/status.h"
#include "w32sim/registry.h"
#include "w32sim/world.h"
#include "win_sanitizer.h"

namespace {

using fuzz_script::Input;
using fuzz_script::Require;

uint8_t Byte(Input& in) {
  uint8_t byte = 0;
  in.Take(&byte, 1);
  return byte;
}

// Up to `count` bytes of the input, as many as are left.
std::string Text(Input& in, size_t count) {
  std::string text(count < in.Left() ? count : in.Left(), '\0');
  in.Take(text.data(), text.size());
  return text;
}

void WriteFile(const char* name, const std::string& bytes) {
  fuzz_script::WriteFile(std::string(fuzz_script::Folder()) + "/" + name, bytes.data(),
                         bytes.size());
}

// The class's members in the order of its member numbers, with the kind of their result.
struct MemberName {
  const char* name;
  uint32_t kind;
};
constexpr MemberName kMembers[] = {
    {"rootKey", SCR_DATA_CLASS_STRING},
    {"keyName", SCR_DATA_CLASS_STRING},
    {"multiString", SCR_DATA_CLASS_STRING},
    {"keyIsOpen", SCR_DATA_CLASS_NUMBER},
    {"multiStringUnits", SCR_DATA_CLASS_NUMBER},
    {"disposition", SCR_DATA_CLASS_NUMBER},
    {"options", SCR_DATA_CLASS_STRING},
    {"errorMask", SCR_DATA_CLASS_NUMBER},
    {"openKey", SCR_DATA_CLASS_ERROR},
    {"closeKey", SCR_DATA_CLASS_ERROR},
    {"createKey", SCR_DATA_CLASS_ERROR},
    {"deleteKey", SCR_DATA_CLASS_ERROR},
    {"enumKey", SCR_DATA_CLASS_ERROR},
    {"enumValue", SCR_DATA_CLASS_ERROR},
    {"getValueDword", SCR_DATA_CLASS_NUMBER},
    {"setValueDword", SCR_DATA_CLASS_ERROR},
    {"getSubValueDword", SCR_DATA_CLASS_NUMBER},
    {"setSubValueDword", SCR_DATA_CLASS_ERROR},
    {"getValueString", SCR_DATA_CLASS_STRING},
    {"setValueString", SCR_DATA_CLASS_ERROR},
    {"getSubValueString", SCR_DATA_CLASS_STRING},
    {"setSubValueString", SCR_DATA_CLASS_ERROR},
    {"getValueMultiString", SCR_DATA_CLASS_STRING},
    {"setValueMultiString", SCR_DATA_CLASS_ERROR},
    {"appendToMultiString", SCR_DATA_CLASS_ERROR},
    {"deleteValue", SCR_DATA_CLASS_ERROR},
};
constexpr uint32_t kMemberCount = sizeof kMembers / sizeof kMembers[0];
constexpr uint32_t kKeyName = 1;
constexpr uint32_t kKeyIsOpen = 3;
constexpr uint32_t kMultiStringUnits = 4;
constexpr uint32_t kDisposition = 5;
constexpr uint32_t kOptions = 6;
constexpr uint32_t kRootKey = 0;

// Texts the members look for, so the input reaches past the name checks.
const char* const kWords[] = {
    "HKLM",   "HKCU", "",       "non-volatile", "volatile",
    "backup", "K",    "K\\Sub", "\\",           "Software\\Maker\\Product\\Test"};

// The object's buffers: a name or path of 1,024 bytes, a multi-string of 4,096.
constexpr size_t kNameBytes = 1024;
constexpr size_t kMultiBytes = 4096;
// A long text is one byte repeated: enough to pass both buffers, whatever the input asks.
constexpr uint32_t kLongestText = kMultiBytes + 512;
// Calls of one run, each at most 20 instructions, well inside the script fuzz targets' budget;
// each takes at least one byte of the input.
constexpr uint32_t kMostSteps = 40;
constexpr uint32_t kMostArguments = 4;
constexpr char kToken[] = "[token]\nuser=S-1-5-21-7-1000\n";

// A world of the input's registry; one the stand-in refuses gives way to an empty registry.
void OpenWorld(const std::string& registry) {
  W32SimCloseWorld();
  WriteFile("token", kToken);
  WriteFile("registry", registry);
  if (W32SimOpenWorld(fuzz_script::Folder()) == ERROR_SUCCESS) return;
  WriteFile("registry", "");
  Require(W32SimOpenWorld(fuzz_script::Folder()) == ERROR_SUCCESS);
}

// What each call left, seen by the checker: the member and its argument count, the status,
// the text and the number results.
uint32_t Check(_tagSCR_CONTEXT* context, _tagVariant*) {
  int32_t call = 0;
  int32_t status = 0;
  const char* text = nullptr;
  int32_t number = 0;
  Require(SeGetNumberParameter(context, 0, &call) == SVC_OK);
  Require(SeGetNumberParameter(context, 1, &status) == SVC_OK);
  Require(SeGetStringParameter(context, 2, &text) == SVC_OK);
  Require(SeGetNumberParameter(context, 3, &number) == SVC_OK);
  if (text == nullptr) text = "";
  const auto member = static_cast<uint32_t>(call) / 8;
  const auto arguments = static_cast<uint32_t>(call) % 8;
  const size_t length = std::strlen(text);
  Require(length < kMultiBytes);
  if (status != 0) return SVC_OK;
  switch (member) {
    case kKeyName:
      Require(length < kNameBytes);
      break;
    case kKeyIsOpen:
      Require(number == 0 || number == 1);
      break;
    case kMultiStringUnits:
      Require(number >= 1 && static_cast<size_t>(number) <= kMultiBytes);
      break;
    case kDisposition:
      Require(number >= 0 && number <= 2);
      break;
    case kRootKey:
      if (arguments == 0) Require(std::strcmp(text, "HKLM") == 0 || std::strcmp(text, "HKCU") == 0);
      break;
    case kOptions:
      if (arguments == 0) {
        Require(std::strcmp(text, "non-volatile") == 0 || std::strcmp(text, "volatile") == 0 ||
                std::strcmp(text, "backup") == 0);
      }
      break;
    default:
      break;
  }
  return SVC_OK;
}

uint32_t OnChecker(_tagSCR_CONTEXT*, uint32_t command, _tagVariant* variants) {
  switch (command) {
    case SCR_CLASS_INSTANCE_SIZE:
      variants[1].type = SVC_VT_NUMBER;
      variants[1].value.u32 = 0;
      return SVC_OK;
    case SCR_CLASS_CONSTRUCT:
    case SCR_CLASS_DESTRUCT:
      return SVC_OK;
    default:
      return SVC_NOT_HANDLED;
  }
}

constexpr uint32_t N = SCR_ARGUMENT_NUMBER;
constexpr uint32_t S = SCR_ARGUMENT_STRING;
_tagSCR_MEMBER g_checkerMembers[] = {
    SeClassMethod("check", SCR_MEMBER_CLASS_ERROR, SeArguments(N, N, S, N), 4, 4, Check),
    {},
};
_tagSCR_CLASS g_checker = {{}, "RegObjChecker", OnChecker, nullptr, {}};

// One parameter of the input's kind: a number, a text of the input, a long run of one byte,
// or one of the words the members look for.
uint32_t Parameter(Input& in, ScriptImage& image) {
  switch (Byte(in) % 4) {
    case 0:
      return image.Number(static_cast<int32_t>(in.Word()));
    case 1:
      return image.String(Text(in, Byte(in)));
    case 2: {
      const char fill = static_cast<char>(Byte(in) | 1);
      const uint32_t asked = Byte(in) | uint32_t{Byte(in)} << 8;
      return image.String(std::string(asked < kLongestText ? asked : kLongestText, fill));
    }
    default:
      return image.String(kWords[Byte(in) % (sizeof kWords / sizeof kWords[0])]);
  }
}

// The run: one regObj object, the input's calls on it, each followed by the checker's.
void BuildRun(Input& in, ScriptImage& image) {
  const uint32_t object = image.Add(SCR_DATA_OBJECT, image.Text("reg"), 0, image.Text("regObj"));
  const uint32_t checker =
      image.Add(SCR_DATA_OBJECT, image.Text("checker"), 0, image.Text("RegObjChecker"));
  const uint32_t check =
      image.Add(SCR_DATA_CLASS_ERROR, image.Text("check"), 0, image.Text("RegObjChecker"));
  image.Op(SCR_OP_OBJ_NEW, checker);
  image.Op(SCR_OP_OBJ_NEW, object);
  for (uint32_t step = 0; step < kMostSteps && in.Left() != 0; ++step) {
    const uint32_t member = Byte(in) % kMemberCount;
    const uint32_t arguments = Byte(in) % (kMostArguments + 1);
    const uint32_t called = image.Add(kMembers[member].kind, image.Text(kMembers[member].name), 0,
                                      image.Text("regObj"));
    image.Op(SCR_OP_OBJ_USE, object);
    image.Op(SCR_OP_NUM_SET, SCR_NUM_RESULT, image.Number(0));
    image.Op(SCR_OP_STR_SET, SCR_STR_RESULT, image.String(""));
    for (uint32_t i = 0; i < arguments; ++i) image.Op(SCR_OP_PUSH, Parameter(in, image));
    image.Op(SCR_OP_CALL_VARIABLE, called, arguments);
    if (arguments != 0) image.Op(SCR_OP_POP, arguments);
    const uint32_t status = image.Variable(SCR_DATA_EMPTY);
    const uint32_t number = image.Variable(SCR_DATA_EMPTY);
    const uint32_t text = image.Variable(SCR_DATA_EMPTY);
    image.Op(SCR_OP_ERR_SET, status, SCR_ERR_RESULT);
    image.Op(SCR_OP_NUM_SET, number, SCR_NUM_RESULT);
    image.Op(SCR_OP_STR_SET, text, SCR_STR_RESULT);
    image.Op(SCR_OP_OBJ_USE, checker);
    image.Op(SCR_OP_PUSH, image.Number(static_cast<int32_t>(member * 8 + arguments)));
    image.Op(SCR_OP_PUSH, status);
    image.Op(SCR_OP_PUSH, text);
    image.Op(SCR_OP_PUSH, number);
    image.Op(SCR_OP_CALL_VARIABLE, check, 4);
    image.Op(SCR_OP_POP, 4);
  }
  image.Op(SCR_OP_END);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_script::Initialize();
  Require(PrvReg_Init() == SVC_OK);
  Require(SeRegisterClass(&g_checker, g_checkerMembers) == SVC_OK);
  return 0;
}

// The input: a 16-bit length and that many bytes of registry file, then the calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint32_t registryBytes = Byte(in) | uint32_t{Byte(in)} << 8;
  OpenWorld(Text(in, registryBytes));
  ScriptImage image;
  BuildRun(in, image);
  _tagSCR_CONTEXT* context = nullptr;
  Require(SeAllocateContext(&context) == SVC_OK);
  image.Install(context);
  SUP_IGNORE_STATUS(SeExecute(context));
  Require(SeReleaseContext(context) == SVC_OK);
  Require(W32SimOpenKeyCount() == 0);
  // What the members wrote is a registry the stand-in reads again.
  W32SimCloseWorld();
  Require(W32SimOpenWorld(fuzz_script::Folder()) == ERROR_SUCCESS);
  return 0;
}
