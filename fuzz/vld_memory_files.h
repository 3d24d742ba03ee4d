// The virtual library's file seam for fuzz targets that keep their files in memory: what no
// target's files answer differently (directory flushes, free space, directory lists,
// canonical paths).
#pragma once

#include <string>
#include <vector>

#include "sup/status.h"
#include "vldfiles.h"

class FuzzVldFiles : public VldFiles {
 public:
  uint32_t FlushDirectory(const std::string&) override { return SVC_OK; }
  uint32_t FreeSpace(const std::string&, uint32_t* megabytes) override {
    *megabytes = 0;
    return SVC_OK;
  }
  uint32_t List(const std::string&, std::vector<std::string>* names) override {
    names->clear();
    return SVC_OK;
  }
  uint32_t Canonical(const std::string& path, std::string* canonical) override {
    *canonical = path;
    return SVC_OK;
  }
};
