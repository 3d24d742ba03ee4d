// A stand-in for the connections and link tests of the communication page's tests: opening a
// connection answers the status the test sets, and a ping or transfer test reports the test's
// results to its callback until the callback stops it or they run out.
#pragma once

#include <cstdint>
#include <vector>

namespace link_standin {

struct Result {
  uint32_t count;
  uint32_t value;  // the round trip in ms, or the rate in kB/s
};

// The status of opening a connection (0: one is opened).
void Answer(uint32_t status);
// What the tests report, in order; the status the test ends with when no callback stops it.
void Report(std::vector<Result> results, uint32_t status);
// The callbacks made by the last test, the switch and type of the last transfer test, and the
// connections still open.
uint32_t Callbacks();
uint32_t TransferSwitch();
uint32_t TransferType();
uint32_t OpenConnections();
void Reset();

}  // namespace link_standin
