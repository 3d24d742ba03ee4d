// The Exchange 5.5 agent's and the wrapper's test fixture: the Exchange agents' stand-in world
// with Exchange 5.5 (or another version) installed and no storage group, the 2000/2003 agent
// that world's fixture starts stopped and taken away, and the setup key's values at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "ex2_world.h"
#include "w32sim/registry.h"

namespace exc55_world {

class Exc55WorldTest : public ex2_world::Ex2Test {
 protected:
  ex2_world::WORLD_OPTIONS Options() const override {
    ex2_world::WORLD_OPTIONS options;
    options.version = Version();
    options.groups.clear();
    return options;
  }
  // W32SIM_EXCHANGE_55; 0: no Exchange.
  virtual uint32_t Version() const { return 55; }

  void SetUp() override {
    Ex2Test::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(SvcStopAndReleaseInstance(instance_), SVC_OK);
    instance_ = 0;
    ASSERT_EQ(SvcDeregisterModule(&PrvEx2Module()->descriptor), SVC_OK);
  }

  // A value of HKLM\SOFTWARE\Microsoft\Exchange\Setup deleted, or set as binary bytes.
  static void DeleteSetupValue(const char* name) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, name), ERROR_SUCCESS);
    RegCloseKey(key);
  }
  static void SetSetupBinary(const char* name, const std::vector<uint8_t>& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExA(key, name, 0, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size())),
        ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The module's I/O entry with the autodetection command (its probe), as the kernel calls it.
  static uint32_t Autodetect(const _tagSYSMOD* module) {
    SVC_VARIANT arguments[3]{};
    arguments[0].type = SVC_VT_HANDLE;
    arguments[1].type = SVC_VT_NUMBER;
    arguments[2].type = SVC_VT_NUMBER;
    return module->ioEntry(nullptr, IOCMD_AUTODETECT, arguments);
  }

  static constexpr char kSetupKey[] = "SOFTWARE\\Microsoft\\Exchange\\Setup";
};

}  // namespace exc55_world
