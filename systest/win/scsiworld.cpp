// The simulated SCSI targets of a Windows-build node (scsiworld.h).
#include "scsiworld.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "w32sim/system.h"

namespace host_scsi {

namespace {

constexpr char kWorldVariable[] = "KR_SCSISIM_WORLD";
// Beneath the world's directory, where the simulator keeps the class entries a Linux kernel
// would read; this node reads none of them.
constexpr char kPublished[] = "published";

}  // namespace

Targets::~Targets() {
  ports_.Detach();
}

std::string Targets::Open() {
  const char* directory = std::getenv(kWorldVariable);
  if (directory == nullptr || *directory == 0) return "";
  const std::string published = (std::filesystem::path(directory) / kPublished).string();
  auto world = std::make_unique<scsisim::World>(published);
  if (const int error = world->Load(directory)) {
    return std::string("the world in ") + directory + " cannot be read: " + std::strerror(error);
  }
  world->ForEachTarget([this](const scsisim::Address& at, scsisim::Target* target) {
    ports_.Add(at[0], at[1], at[2], at[3], target);
  });
  ports_.Attach();
  world_ = std::move(world);
  return "";
}

std::string Targets::Unplug(const std::string& arguments) {
  unsigned port = 0, path = 0, target = 0, lun = 0, instance = 0;
  char end = 0;
  if (std::sscanf(arguments.c_str(), "%u.%u.%u.%u %u%c", &port, &path, &target, &lun, &instance,
                  &end) != 5) {
    return "unplug " + std::to_string(ERROR_INVALID_PARAMETER);
  }
  ports_.Remove(port, path, target, lun);
  return "unplug " + std::to_string(W32SimUnplugDevice(instance));
}

}  // namespace host_scsi
