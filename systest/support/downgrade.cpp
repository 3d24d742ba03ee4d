// Stamps the catalog of the install tree it runs from with older object and property versions,
// as a catalog written by an older release carries them, so that the next start of the catalog
// service converts it. Run only while the service is stopped. It also plants, as a client of the
// running service, the login record an older release kept for a user: the user's password in the
// clear in place of its current record, which the conversion must turn into a digest. And it
// validates the stopped catalog with the catalog module of the tree started in its own process,
// the report going to the tree's log under the catalog's trace class.
//
// Usage: krsysdowngrade OBJECTVERSION PROPERTYVERSION   stamps both versions
//        krsysdowngrade show                           reads them
//        krsysdowngrade plant ADMINPASSWORD USERID PASSWORD
//                                                      logs in as the administrator to the
//                                                      node's catalog server and replaces the
//                                                      user's (hex id) login record by an old one
//        krsysdowngrade validate                       validates the catalog
// Lines written: "downgrade STATUS", "versions STATUS OBJECTVERSION/PROPERTYVERSION", "plant
// STATUS", "validate STATUS", or "failed STATUS" when the kernel does not start.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dtb/context.h"
#include "dtb/object.h"
#include "dtb/view.h"
#include "sup/bytes.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/message.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/record.h"
#include "sup/status.h"

namespace {

// The catalog's control file carries the property version, its object file the object version.
constexpr uint32_t kControlName = 0x1E0001;
constexpr uint32_t kControlTitle = 0x1E0002;
constexpr uint32_t kObjectName = 0x1E0003;
constexpr uint32_t kObjectTitle = 0x1E0004;
constexpr uint32_t kOpenExisting = 0x807;
// Where the catalog keeps a file's version in the record header.
constexpr uint32_t kHeaderVersion = 180;
// The file names are the catalog's own texts.
constexpr uint32_t kCatalogTexts = 30;

// Opens the catalog file, sets its version unless `read` is given, or reads it into `read`.
uint32_t Version(uint32_t name, uint32_t title, uint32_t recordSize, uint32_t version,
                 uint32_t* read) {
  SVC_HANDLE handle = 0;
  uint32_t status =
      SvcOpenRecordFile(PATH_MAP_DATABASE, SvcGetMessagePtr(name), SvcGetMessagePtr(title),
                        kOpenExisting, 64, recordSize, &handle);
  if (status != SVC_OK) return status;
  if (read == nullptr) {
    status = SvcSetRecordVersion(handle, version);
  } else {
    uint8_t header[RECORD_HEADER_BYTES] = {};
    status = SvcGetRecordFileHeader(handle, header);
    *read = bytes::GetU32(header + kHeaderVersion);
  }
  const uint32_t closed = SvcCloseRecordFile(handle);
  return status != SVC_OK ? status : closed;
}

// The user's login record as this release keeps it, and as an older one did: the head up to the
// password is the same, and the old record held the password in the clear where the new one holds
// its digest.
constexpr uint32_t kUserRecord = 0x10010116;
constexpr uint32_t kUserRecordBytes = 3352;
constexpr uint32_t kOldUserRecord = 0x10010103;
constexpr uint32_t kOldUserRecordBytes = 2728;
constexpr uint32_t kOldHead = 104;
constexpr uint32_t kOldPasswordBytes = 64;
constexpr uint32_t kPasswordExpiry = 96;
constexpr uint32_t kViewType = 7;

SVC_GUID ParseId(const char* text) {
  SVC_GUID id{};
  char* at = const_cast<char*>(text);
  for (uint32_t& word : id.data) {
    word = static_cast<uint32_t>(std::strtoul(at, &at, 16));
    if (*at == '-') ++at;
  }
  return id;
}

// The old record goes in before the current one goes, so the user never has no record at all.
uint32_t PlantOldUserRecord(SVC_HANDLE view, const SVC_GUID& user, const char* password) {
  if (std::strlen(password) >= kOldPasswordBytes) return SVC_BAD_ARGUMENT;
  std::vector<uint8_t> current(kUserRecordBytes);
  uint32_t status = EntGetProperty(view, &user, kUserRecord, kUserRecordBytes, 0, current.data());
  if (status != SVC_OK) return status;
  std::vector<uint8_t> old(kOldUserRecordBytes);
  std::memcpy(old.data(), current.data(), kOldHead);
  bytes::PutU32(old.data() + kPasswordExpiry, 0);
  std::memcpy(old.data() + kOldHead, password, std::strlen(password));
  status = EntPutProperty(view, &user, kOldUserRecord, kOldUserRecordBytes, 0, old.data());
  if (status != SVC_OK) return status;
  return EntDeleteProperty(view, &user, 0, kUserRecord);
}

uint32_t Plant(const char* adminPassword, const char* userId, const char* password) {
  SVC_HANDLE context = 0;
  uint32_t status = EntAllocateContext(&context);
  if (status != SVC_OK) return status;
  SVC_HANDLE view = 0;
  status = EntLoginEx(context, "", "admin", adminPassword, 0, 0, nullptr);
  if (status == SVC_OK) status = EntAllocateView(context, nullptr, kViewType, &view);
  if (status == SVC_OK) status = PlantOldUserRecord(view, ParseId(userId), password);
  if (view != 0) SUP_IGNORE_STATUS(EntReleaseView(view));
  SUP_IGNORE_STATUS(EntReleaseContext(context));
  return status;
}

// The profile's catalog instance and its module, and the validation the module exports.
constexpr char kCatalogModule[] = "dtb";
constexpr char kCatalogInstance[] = "catalog";
constexpr char kValidate[] = "DtbClsValidateDatabase";

// Starts the catalog in this process (its start-up runs as the service's would), validates it
// and stops it again; the validation's status, else the first failure.
uint32_t Validate() {
  SVC_HANDLE instance = 0;
  uint32_t status =
      SvcAllocateAndStartInstance(0, 0, INSTANCE_ANY, kCatalogModule, kCatalogInstance, &instance);
  if (status != SVC_OK) return status;
  SVC_HANDLE module = 0;
  _tagSYSMOD* descriptor = nullptr;
  status = SvcAllocateModule(kCatalogModule, &module, &descriptor);
  if (status == SVC_OK) {
    using ValidateEntry = uint32_t (*)();
    auto* validate = descriptor->library != nullptr
                         ? reinterpret_cast<ValidateEntry>(dlsym(descriptor->library, kValidate))
                         : nullptr;
    status = validate != nullptr ? validate() : SVC_NOT_HANDLED;
    SUP_IGNORE_STATUS(SvcReleaseModule(module, &descriptor));
  }
  const uint32_t stopped = SvcStopAndReleaseInstance(instance);
  return status != SVC_OK ? status : stopped;
}

}  // namespace

int main(int argc, char** argv) {
  const bool plant = argc >= 2 && std::strcmp(argv[1], "plant") == 0;
  const bool validate = argc >= 2 && std::strcmp(argv[1], "validate") == 0;
  if (argc < 2 || (argc < 3 && std::strcmp(argv[1], "show") != 0 && !validate) ||
      (plant && argc < 5)) {
    std::printf("failed %u\n", SVC_BAD_ARGUMENT);
    return 1;
  }
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status != SVC_OK) {
    std::printf("failed %u\n", status);
    return 1;
  }
  if (plant || validate) {
    status = plant ? Plant(argv[2], argv[3], argv[4]) : Validate();
    std::printf("%s %u\n", argv[1], status);
    std::fflush(stdout);
    SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
    return status == SVC_OK ? 0 : 1;
  }
  status = SvcLoadMessage(kCatalogTexts, "xxxdtb");
  if (status != SVC_OK) {
    std::printf("failed %u\n", status);
    SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
    return 1;
  }
  if (std::strcmp(argv[1], "show") == 0) {
    uint32_t objects = 0;
    uint32_t properties = 0;
    status = Version(kObjectName, kObjectTitle, 512, 0, &objects);
    if (status == SVC_OK) status = Version(kControlName, kControlTitle, 1024, 0, &properties);
    std::printf("versions %u %u/%u\n", status, objects, properties);
  } else {
    const auto objects = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto properties = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    status = Version(kObjectName, kObjectTitle, 512, objects, nullptr);
    if (status == SVC_OK) status = Version(kControlName, kControlTitle, 1024, properties, nullptr);
    std::printf("downgrade %u\n", status);
  }
  std::fflush(stdout);
  SUP_IGNORE_STATUS(SvcUnloadMessage(kCatalogTexts));
  SUP_IGNORE_STATUS(SvcDeinitialize(SVC_START_CONSOLE_PROGRAM));
  return status == SVC_OK ? 0 : 1;
}
