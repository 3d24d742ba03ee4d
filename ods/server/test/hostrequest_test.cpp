// The host reports' request as the catalog receives it: sent on the connection of a real view
// of the catalog service in this process, whose relay keeps each request body it serves.
#include <gtest/gtest.h>

#include <vector>

#include "catalog_service.h"
#include "odsxtask_int.h"
#include "sup/status.h"

namespace {

using catalog_service::ServiceTest;

class HostRequestTest : public ServiceTest {};

TEST_F(HostRequestTest, TheReportReachesTheCatalogAsBuilt) {
  const SVC_HANDLE view = View();
  const struct {
    uint32_t command;
    uint32_t length;
  } cases[] = {{ODS_HOST_SET_STATE, ODS_HOST_STATE_BYTES},
               {ODS_HOST_SET_FILTER_TOTALS, ODS_HOST_FILTER_BYTES},
               {ODS_HOST_SET_FILTER_DELTA, ODS_HOST_FILTER_BYTES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<uint8_t> packet(c.length);
    for (uint32_t i = 0; i < c.length; ++i) packet[i] = static_cast<uint8_t>(c.command + 3 * i);
    const uint32_t served = Served(c.command);
    // What the catalog makes of the report is its own; its body must be the one built.
    SUP_IGNORE_STATUS(PrvOdsHostReportRequest(view, c.command, packet.data(), c.length));
    EXPECT_EQ(Served(c.command), served + 1);
    EXPECT_EQ(LastBody(c.command),
              std::vector<uint8_t>(packet.begin() + SVC_PACKET_HEADER_BYTES, packet.end()));
  }
}

}  // namespace
