// An older catalog made by hand, as the conversion reads it: its four files of fixed-size
// records behind a header that holds the record size (the layout is in dbcxcvt_int.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dbcxcvt_int.h"
#include "sup/bytes.h"

namespace old_catalog {

namespace fs = std::filesystem;

// One old file: the header with its record size, then the records.
struct OldFile {
  uint32_t recordSize;
  std::vector<uint8_t> bytes;
  explicit OldFile(uint32_t size) : recordSize(size), bytes(256) {
    bytes::PutU32(bytes.data() + 168, size);
  }
  uint8_t* Record(uint32_t n) {
    const size_t end = 256 + size_t{n + 1} * recordSize;
    if (bytes.size() < end) bytes.resize(end);
    return bytes.data() + 256 + size_t{n} * recordSize;
  }
  uint32_t Get(uint32_t n, uint32_t at) { return bytes::GetU32(Record(n) + at); }
  void Put(uint32_t n, uint32_t at, uint32_t value) { bytes::PutU32(Record(n) + at, value); }
};

struct OldCatalog {
  OldFile objects{128};
  OldFile instances{40};
  OldFile media{512};
  OldFile properties{256};
  uint32_t nextProperty = 0;

  void Object(uint32_t n, uint32_t oldClass, uint32_t parent, const std::string& name) {
    uint8_t* r = objects.Record(n);
    std::memset(r, 0, 128);
    bytes::PutU32(r, DTB_CVT_OBJECT_MAGIC);
    for (uint32_t at : {4u, 8u, 16u, 20u, 24u, 28u, 44u}) bytes::PutU32(r + at, DTB_CVT_NONE);
    bytes::PutU32(r + 12, oldClass);
    std::memcpy(r + 94, name.data(), std::min<size_t>(name.size(), 34));
    if (n == 0) return;
    bytes::PutU32(r + 16, parent);
    // Appended as the parent's last child.
    if (objects.Get(parent, 20) == DTB_CVT_NONE) {
      objects.Put(parent, 20, n);
      return;
    }
    uint32_t last = objects.Get(parent, 20);
    while (objects.Get(last, 4) != DTB_CVT_NONE) last = objects.Get(last, 4);
    objects.Put(last, 4, n);
  }
  void MediaControl(uint32_t object, const std::vector<uint8_t>& data) {
    const uint32_t n = nextProperty++;
    uint8_t* r = properties.Record(n);
    bytes::PutU32(r + 8, DTB_CVT_MEDIA_CONTROL);
    bytes::PutU32(r + 12, objects.Get(object, 24));
    std::memcpy(r + 20, data.data(), data.size());
    objects.Put(object, 24, n);
  }
  void Cluster(uint32_t n, uint32_t mediaObject, uint32_t next,
               const std::vector<uint32_t>& records) {
    uint8_t* r = media.Record(n);
    bytes::PutU32(r + 8, next);
    bytes::PutU32(r + 12, static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) bytes::PutU32(r + 16 + 4 * i, records[i]);
    if (objects.Get(mediaObject, 44) == DTB_CVT_NONE) objects.Put(mediaObject, 44, n);
  }
  void Instance(uint32_t n, uint32_t object, uint32_t mediaObject, uint32_t time,
                uint32_t size = 100) {
    uint8_t* r = instances.Record(n);
    bytes::PutU32(r, object);
    bytes::PutU32(r + 12, mediaObject);
    r[16] = 3;
    r[17] = 0x25;
    bytes::PutU32(r + 20, 0x11);
    bytes::PutU32(r + 24, 0x22);
    bytes::PutU32(r + 28, size);
    bytes::PutU32(r + 32, time);
    bytes::PutU32(r + 36, 9);
  }
  void Write(const fs::path& directory, uint32_t version) const {
    const std::pair<const char*, const OldFile*> files[] = {
        {"obj", &objects}, {"ins", &instances}, {"med", &media}, {"prp", &properties}};
    for (const auto& [kind, file] : files) {
      std::ofstream out(directory / ("rk" + std::to_string(version) + "xx" + kind + ".rkd"),
                        std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file->bytes.data()),
                static_cast<std::streamsize>(file->bytes.size()));
    }
  }
};

}  // namespace old_catalog
