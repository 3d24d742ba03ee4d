// Runs the window library on the memory screen driver for each test: a kernel's handles and
// memory, a screen of the test's size, and every window closed at the end.
#pragma once

#include <gtest/gtest.h>

#include "kernel_services.h"
#include "memory_driver.h"
#include "wnint.h"

class WindowTest : public ::testing::Test {
 protected:
  void StartScreen(uint32_t rows, uint32_t columns) {
    KernelServices::Start();
    memory_driver::Screen& screen = memory_driver::Current();
    screen.rows = rows;
    screen.columns = columns;
    screen.initStatus = 0;
    screen.keys.clear();
    WinUseScreenDriver(memory_driver::Driver());
    ASSERT_EQ(PrvStartWindows(), 0u);
    started_ = true;
  }
  void SetUp() override { StartScreen(25, 80); }
  void TearDown() override {
    if (started_) PrvStopWindows();
    WinUseScreenDriver(nullptr);
    KernelServices::Stop();
  }

  memory_driver::Screen& Screen() { return memory_driver::Current(); }

  SVC_HANDLE Open(uint32_t style, int32_t row, int32_t column, uint32_t rows, uint32_t columns,
                  const char* title = nullptr, uint32_t bufferRows = 0,
                  uint32_t bufferColumns = 0) {
    SVC_HANDLE window = 0;
    EXPECT_EQ(WinOpen(title, style, bufferRows, bufferColumns, row, column, rows, columns, &window),
              0u);
    return window;
  }

  // The mask's owner of a screen cell.
  SVC_HANDLE Owner(uint32_t row, uint32_t column) {
    return WinMask[row * WinColumns + column].owner;
  }

  bool started_ = false;
};
