// The encryption driver module "crs": one instance per cipher implementation, named by the
// profile's "encryptionSettings"/"implementationType". The probe, when no type is configured,
// starts the four instances itself and answers 36; the start makes the implementation and
// publishes what it offers (registration words, configuration page, diagnostics); every other
// code goes to the core's command handler.
#include "crsmod.h"

#include <cstring>

#include "crs_int.h"
#include "crsclient.h"
#include "dtb/crypto.h"
#include "sup/diag.h"
#include "sup/message.h"
#include "sup/profile.h"
#include "sup/status.h"

namespace {

constexpr char kModuleName[] = "crs";
constexpr uint32_t kCommandLineBytes = 1024;

// The instance's part behind the frame's word. The diagnostics read their values from here
// for as long as the instance exists.
struct CRS_MODULE_STATE {
  CCrsImp* implementation;
  char type[CRS_TYPE_TEXT_BYTES];
  char level[CRS_LEVEL_TEXT_BYTES];
  uint32_t algorithm;
  uint32_t keyBits;
  char name[CRS_INFO_NAME_BYTES];
};

DRV_MODULE& Module();

CRS_MODULE_STATE* StateOf(_tagSYSINS* instance) {
  return static_cast<CRS_MODULE_STATE*>(
      DrvModuleData(&Module(), instance, sizeof(CRS_MODULE_STATE)));
}

SVC_HANDLE ProfileOf(const SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_HANDLE) return 0;
  return arguments[0].value.handle;
}

void ConfiguredType(SVC_HANDLE profile, char* type) {
  std::memset(type, 0, CRS_TYPE_TEXT_BYTES);
  if (profile == 0) return;
  SUP_IGNORE_STATUS(SvcGetProfileString(profile, kCrsSettingsSection, kCrsImplementationTypeKey, "",
                                        CRS_TYPE_TEXT_BYTES, type));
}

// One instance of the probe's list: the type goes to the instance through the profile's
// command line, which is given back as it was afterwards.
uint32_t StartInstance(const char* commandLine, const char* instanceName, void* user) {
  const SVC_HANDLE profile = *static_cast<const SVC_HANDLE*>(user);
  char saved[kCommandLineBytes] = {};
  SUP_IGNORE_STATUS(SvcGetCommandLineFromProfile(profile, sizeof saved, saved));
  uint32_t status = SvcPutCommandLineInProfile(profile, commandLine);
  SVC_HANDLE instance = 0;
  if (status == SVC_OK) {
    status = SvcAllocateAndStartInstance(profile, 0, CRS_DRIVER_CLASS, kModuleName, instanceName,
                                         &instance);
  }
  SUP_IGNORE_STATUS(SvcPutCommandLineInProfile(profile, saved));
  return status;
}

uint32_t Autodetect(SVC_VARIANT* arguments) {
  SVC_HANDLE profile = ProfileOf(arguments);
  if (profile == 0) return SVC_BAD_ARGUMENT;
  char type[CRS_TYPE_TEXT_BYTES];
  ConfiguredType(profile, type);
  return CrsAutodetect(type, StartInstance, &profile);
}

void AddDiagnostics(_tagSYSINS* instance, CRS_MODULE_STATE* state) {
  SUP_IGNORE_STATUS(SvcAddDiagnosticSection(instance, SvcGetMessagePtr(CRS_MSG_DIAG_SECTION)));
  if (state->implementation->Info().kind == CRS_MODE_SOFTWARE) {
    SUP_IGNORE_STATUS(
        SvcAddDiagnosticString(instance, SvcGetMessagePtr(CRS_MSG_DIAG_LEVEL), state->level));
    SUP_IGNORE_STATUS(SvcAddDiagnosticHexDword(instance, SvcGetMessagePtr(CRS_MSG_DIAG_ALGORITHM),
                                               &state->algorithm));
    SUP_IGNORE_STATUS(
        SvcAddDiagnosticDword(instance, SvcGetMessagePtr(CRS_MSG_DIAG_KEY_BITS), &state->keyBits));
  }
  SUP_IGNORE_STATUS(
      SvcAddDiagnosticString(instance, SvcGetMessagePtr(CRS_MSG_DIAG_NAME), state->name));
}

// The frame has loaded the catalog; the type was taken from the start's profile before.
uint32_t Start(_tagSYSINS* instance) {
  CRS_MODULE_STATE* state = StateOf(instance);
  if (state == nullptr) return SVC_BAD_ARGUMENT;
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STARTING));
  uint32_t status = CrsCreateImplementation(state->type, &state->implementation);
  if (status != SVC_OK) return status;
  const CRS_INFO& info = state->implementation->Info();
  state->algorithm = info.algorithm;
  state->keyBits = info.keyBits;
  std::memcpy(state->name, info.name, sizeof state->name);
  state->name[sizeof state->name - 1] = '\0';
  if (info.kind == CRS_MODE_SOFTWARE) {
    SUP_IGNORE_STATUS(
        EntCrsGetSoftwareLevelString(info.softwareLevel, sizeof state->level, state->level));
  }
  SUP_IGNORE_STATUS(SvcUpdateConfigPage(instance, 0, CRS_CONFIG_PAGE, CRS_INFO_RECORD_BYTES));
  const uint32_t words[][2] = {{CRS_REG_ALGORITHM, info.algorithm},
                               {CRS_REG_KIND, info.kind},
                               {CRS_REG_LEVEL, info.softwareLevel}};
  for (const auto& word : words) {
    status = SvcUpdateRegistrationInfo(instance, word[0], word[1]);
    if (status != SVC_OK) return status;
  }
  AddDiagnostics(instance, state);
  return SVC_OK;
}

void Release(_tagSYSINS* instance) {
  CRS_MODULE_STATE* state = StateOf(instance);
  if (state == nullptr) return;
  SUP_IGNORE_STATUS(SvcUpdateLoadState(instance, INSTANCE_STOPPING));
  CrsDeleteImplementation(state->implementation);
  state->implementation = nullptr;
}

uint32_t Serve(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  CRS_MODULE_STATE* state = StateOf(instance);
  if (state == nullptr || state->implementation == nullptr) return SVC_NOT_HANDLED;
  return CrsIoCommand(state->implementation, code, arguments, PrvCrsGetDomainPassphrase);
}

DRV_MODULE g_module = {
    {0, CRS_DRIVER_CLASS, SVC_INSTANCE_RECORD_BYTES + DRV_FRAME_BYTES + sizeof(CRS_MODULE_STATE),
     kModuleName, MODULE_FLAG_REENTRANT, "$product$ Cryptographic Service", "$copyright1$",
     "$copyright2$", PrvCrsIoCommand, nullptr, nullptr, 0, nullptr, nullptr},
    0,
    CRS_MESSAGE_GROUP,
    "xxxcrs",
    0,
    SVC_OK,
    nullptr,
    Start,
    Release,
    Serve,
};

DRV_MODULE& Module() {
  return g_module;
}

}  // namespace

DRV_MODULE* PrvCrsModule() {
  return &g_module;
}

// The probe and the start's profile are read here, before the frame: the probe makes the
// instances itself, and the frame hands the module's start no arguments.
uint32_t PrvCrsIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments) {
  if (code == IOCMD_AUTODETECT) return Autodetect(arguments);
  if (code == IOCMD_START) {
    CRS_MODULE_STATE* state = StateOf(instance);
    if (state == nullptr) return SVC_BAD_ARGUMENT;
    ConfiguredType(ProfileOf(arguments), state->type);
  }
  return DrvIoCommand(&g_module, instance, code, arguments);
}
