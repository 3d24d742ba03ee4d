// Stamps the catalog of the install tree it runs from with older object and property versions,
// as a catalog written by an older release carries them, so that the next start of the catalog
// service converts it. Run only while the service is stopped.
//
// Usage: krsysdowngrade OBJECTVERSION PROPERTYVERSION   stamps both versions
//        krsysdowngrade show                           reads them
// Lines written: "downgrade STATUS", "versions STATUS OBJECTVERSION/PROPERTYVERSION", or
// "failed STATUS" when the kernel does not start.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sup/bytes.h"
#include "sup/kernel.h"
#include "sup/message.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (argc < 3 && std::strcmp(argv[1], "show") != 0)) {
    std::printf("failed %u\n", SVC_BAD_ARGUMENT);
    return 1;
  }
  uint32_t status = SvcInitialize(SVC_START_CONSOLE_PROGRAM, 1, argv);
  if (status != SVC_OK) {
    std::printf("failed %u\n", status);
    return 1;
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
