// Fuzzes the virtual library's record decoders: control record, cluster entry, media record,
// extent header, descriptor, configuration page, cartridge list items, extent file names and
// foreign extent names. A record that decodes
// must encode back to bytes that decode to the same record.
//
// Input: a selector byte, then the record's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sup/status.h"
#include "vldfmt.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

template <typename Record, typename Get, typename Put>
void RoundTrip(const uint8_t* data, size_t size, uint32_t bytes, Get get, Put put) {
  Record first{};
  if (get(data, size, &first) != SVC_OK) return;
  std::vector<uint8_t> encoded(bytes);
  put(first, encoded.data());
  Record second{};
  Require(get(encoded.data(), encoded.size(), &second) == SVC_OK);
  std::vector<uint8_t> again(bytes);
  put(second, again.data());
  Require(encoded == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0] % 10;
  ++data;
  --size;
  switch (selector) {
    case 0:
      RoundTrip<VLD_CONTROL>(data, size, VLD_CONTROL_BYTES, VldGetControl, VldPutControl);
      break;
    case 1:
      RoundTrip<VLD_FAT_ENTRY>(data, size, VLD_FAT_ENTRY_BYTES, VldGetFatEntry, VldPutFatEntry);
      break;
    case 2:
      RoundTrip<VLD_MEDIA>(data, size, VLD_MEDIA_BYTES, VldGetMedia, VldPutMedia);
      break;
    case 3:
      RoundTrip<VLD_EXTENT_HEADER>(data, size, VLD_EXTENT_HEADER_BYTES, VldGetExtentHeader,
                                   VldPutExtentHeader);
      break;
    case 4:
      RoundTrip<VLD_DESCRIPTOR>(data, size, VLD_DESCRIPTOR_BYTES, VldGetDescriptor,
                                VldPutDescriptor);
      break;
    case 5:
      RoundTrip<VLD_CONFIG>(data, size, VLD_CONFIG_BYTES, VldGetConfig, VldPutConfig);
      break;
    case 6:
      RoundTrip<VLD_VTC_INFO>(data, size, VLD_VTC_INFO_BYTES, VldGetVtcInfo, VldPutVtcInfo);
      break;
    case 7:
      RoundTrip<VLD_VTC_EXTENT>(data, size, VLD_VTC_EXTENT_BYTES, VldGetVtcExtent, VldPutVtcExtent);
      break;
    case 8: {
      // A foreign name's GUID gives back a name with the same first 38 characters.
      SVC_GUID guid{};
      const char* text = reinterpret_cast<const char*>(data);
      if (VldParseForeignName(text, size, &guid)) {
        const std::string name = VldExtentName(guid, 0);
        Require(name.size() == 46 && name[37] == '-');
        SVC_GUID back{};
        Require(VldParseForeignName(name.data(), name.size(), &back));
        Require(std::memcmp(&back, &guid, sizeof guid) == 0);
      }
      break;
    }
    default: {
      SVC_GUID guid{};
      uint32_t extent = 0;
      const char* text = reinterpret_cast<const char*>(data);
      if (VldParseExtentName(text, size, &guid, &extent)) {
        const std::string name = VldExtentName(guid, extent);
        Require(name.size() == 46);
        SVC_GUID back{};
        uint32_t backExtent = 0;
        Require(VldParseExtentName(name.data(), name.size(), &back, &backExtent));
        Require(std::memcmp(&back, &guid, sizeof guid) == 0 && backExtent == extent);
      }
      break;
    }
  }
  return 0;
}
