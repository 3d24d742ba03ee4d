// Internals of the disk drivers that present a folder as a tape: the removable disk "rmd" and
// the older disk format's "dsk" share the device commands; each module has its descriptor
// and its start, kept apart from the libraries' load entries so that test programs can
// register the descriptors themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drvframe.h"
#include "rmdmedia.h"

inline constexpr uint32_t RMD_MESSAGE_GROUP = 81;
// The disk's largest transfer unless its "maximumTransferSize" says otherwise.
inline constexpr uint32_t RMD_MAXIMUM_TRANSFER = 0x100000;
inline constexpr uint32_t DSK_MESSAGE_GROUP = 77;

// What an instance keeps behind the frame's word, on the heap.
struct RMD_STATE {
  std::unique_ptr<VldFiles> files;
  std::unique_ptr<RmdMedium> medium;
  std::string folder;  // the media folder, kept out of file backups
  std::string usable;  // the volume's usable path, as the start named it
  bool removableCartridge = false;
  bool legacy = false;  // the older disk format: read only, kept in no filter
};

// The instance's state; null before its start.
RMD_STATE* PrvRmdStateOf(const DRV_MODULE* module, _tagSYSINS* instance);
// Makes the state with the medium in `folder`; the instance's slot holds it.
uint32_t PrvRmdMakeState(const DRV_MODULE* module, _tagSYSINS* instance, const std::string& folder,
                         uint32_t commitInterval, const RMD_LAYOUT& layout, bool removable);
void PrvRmdReleaseState(const DRV_MODULE* module, _tagSYSINS* instance);
// The device commands both drivers serve; every other code goes to DrvDefer.
uint32_t PrvRmdServe(const DRV_MODULE* module, _tagSYSINS* instance, uint32_t code,
                     SVC_VARIANT* arguments);
// A setting of the instance: from the profile its start was handed (the command line a
// controller put in it, then its section of that profile) where `start` is not 0, else, or
// where that has none, from its own section of the system profile.
std::string PrvRmdSetting(_tagSYSINS* instance, SVC_HANDLE start, const char* key,
                          const std::string& fallback);
uint32_t PrvRmdSettingNumber(_tagSYSINS* instance, SVC_HANDLE start, const char* key,
                             uint32_t fallback);
bool PrvRmdSettingYesNo(_tagSYSINS* instance, SVC_HANDLE start, const char* key, bool fallback);

// The platform's preparation of the instance's volume as a recovery boot medium (the
// make-bootable command); none is set where the platform has none, and the medium then offers
// no boot-image kind.
using RMD_MAKE_BOOTABLE = uint32_t (*)(_tagSYSINS* instance);
void PrvRmdSetMakeBootable(RMD_MAKE_BOOTABLE prepare);

DRV_MODULE* PrvRmdModule();
uint32_t PrvRmdIoCommand(_tagSYSINS* instance, uint32_t code, SVC_VARIANT* arguments);
