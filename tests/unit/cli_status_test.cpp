// The status table of `status` and `hub status`, from the rows of the report.
#include <gtest/gtest.h>

#include "cli/status.h"
#include "wg_show_example.h"
#include "wireguard/status.h"

namespace corvane::cli {
namespace {

// Checks the exact text of the status table, first on rows parsed from a sample WireGuard report,
// then on rows built by hand. StatusFromOutput makes the rows and FormatStatus lays them out, so
// the first test covers both steps and the second the layout alone.
TEST(StatusTableTest, WorkedExampleByteForByte) {
  auto rows = wireguard::StatusFromOutput(test::exampleMesh(), test::kReport);
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(FormatStatus(*rows),
            "PEER               TYPE       ADDRESS         HANDSHAKE       TRANSFER\n"
            "north              venue      10.10.3.1       1 minute, 12 seconds ago 1.52 MiB "
            "received / 3.07 MiB sent\n"
            "quennet-7          quennet    10.10.50.1      2 hours, 3 minutes, 1 second ago 88.20 "
            "KiB received / 12.01 KiB sent\n"
            "brimlet-12         brimlet    10.10.100.12    \u2014 (offline)     0 / 0\n"
            "unknown            unknown    10.10.100.99/32 5 seconds ago   2.10 KiB received / "
            "1.03 KiB sent\n");
  // The carried fields that the table leaves out.
  EXPECT_EQ((*rows)[0].public_key, "KEY-N");
  EXPECT_EQ((*rows)[0].endpoint, "203.0.113.10:51820");
  // The offline peer's endpoint is an empty string, not a dash or a missing row.
  EXPECT_EQ((*rows)[2].endpoint, "");
}

// The name column is 19 wide. The accented name is 4 code points but 5 bytes in UTF-8, so it gets
// 15 spaces; the 22-character name stays whole, takes one space and pushes its row right.
TEST(StatusTableTest, FormatPadsByCodePointsAndNeverCuts) {
#define HEADER "PEER               TYPE       ADDRESS         HANDSHAKE       TRANSFER\n"
  EXPECT_EQ(FormatStatus({}), HEADER);
  EXPECT_EQ(FormatStatus({{"caf\u00e9", "venue", "10.10.3.1", "", "", "now", "1 / 2"},
                          {"a-very-long-venue-name", "venue", "10.10.4.1", "", "", "", ""}}),
            HEADER
            "caf\u00e9               venue      10.10.3.1       now             1 / 2\n"
            "a-very-long-venue-name venue      10.10.4.1                       \n");
#undef HEADER
}

}  // namespace
}  // namespace corvane::cli
