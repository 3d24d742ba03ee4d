// A SCSI device on the table-driven controller (with the kernel's memory and handles), with the
// library's clock replaced by one that only adds up the waits asked for.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dcs/driver.h"
#include "dcs/scsi.h"
#include "kernel_services.h"
#include "scsi_standin.h"
#include "thread_int.h"

namespace scsitest {

// Sum of the waits asked for, in milliseconds. It is one object for all files that include this
// header, and SetUp sets it back to 0 for each test of this fixture.
inline std::atomic<uint64_t> g_waited{0};

// Returns at once, so waits between retries cost a test no real time.
inline void CountingDelay(uint32_t milliseconds, void*) {
  g_waited += milliseconds;
}

class ScsiDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    KernelServices::Start();
    g_waited = 0;
    PrvSetKernelSleep(CountingDelay, nullptr);
    device_ = std::make_unique<SCS_DEVICE>();
    ScsInitDevice(device_.get(), DCS_CLASS_PHY_TAPE, "Tape 0");
    controller_.Attach(device_.get());
  }
  void TearDown() override {
    // The hook is taken out before the kernel services stop, so it does not stay in place for
    // later tests.
    PrvSetKernelSleep(nullptr, nullptr);
    KernelServices::Stop();
  }

  static scsistandin::Reply Check(int opcode, uint8_t key, uint8_t asc, uint8_t ascq,
                                  uint32_t times = 1, uint8_t flags = 0) {
    scsistandin::Reply reply;
    reply.opcode = opcode;
    reply.times = times;
    reply.statusByte = SCS_STATUS_CHECK_CONDITION;
    reply.senseKey = key;
    reply.asc = asc;
    reply.ascq = ascq;
    reply.senseFlags = flags;
    return reply;
  }
  static scsistandin::Reply Transport(int opcode, uint32_t status, uint32_t times) {
    scsistandin::Reply reply;
    reply.opcode = opcode;
    reply.times = times;
    reply.transport = status;
    return reply;
  }
  // Takes the data by value: a test that passes its own vector keeps it and can compare against it
  // later.
  static scsistandin::Reply Data(int opcode, std::vector<uint8_t> data, uint32_t times = 1) {
    scsistandin::Reply reply;
    reply.opcode = opcode;
    reply.times = times;
    reply.data = std::move(data);
    return reply;
  }

  std::unique_ptr<SCS_DEVICE> device_;
  // Declared after the device, so it is destroyed first and the device it is attached to outlives
  // it.
  scsistandin::Controller controller_;
};

}  // namespace scsitest
