// Tests of the member kinds: names read back, members found by kind and key, and their fields.
#include <gtest/gtest.h>

#include "mesh/kind.h"

namespace corvane::mesh {
namespace {

TEST(KindTest, ParseKindReadsExactlyTheNamesKindNameGives) {
  for (Kind kind : {Kind::kVenue, Kind::kQuennet, Kind::kBrimlet}) {
    EXPECT_EQ(ParseKind(KindName(kind)), kind) << KindName(kind);
  }
  // Matching is exact: case, plural and a leading space each count, and an unknown name gives
  // nullopt rather than a default kind.
  for (std::string_view other : {"", "Venue", "venues", " venue", "router", "unknown"}) {
    EXPECT_EQ(ParseKind(other), std::nullopt) << other;
  }
}

// Key "50" exists as both a venue and a quennet, so a search across kinds would return the wrong
// one. The index is the position within the kind's own list: "51" was added first, which puts
// quennet "50" at 1.
TEST(KindTest, FindMemberLooksOnlyAtTheKindsList) {
  Mesh m;
  ASSERT_TRUE(m.AddVenue("50", "L", "omada", ""));
  ASSERT_TRUE(m.AddQuennet("51"));
  ASSERT_TRUE(m.AddQuennet("50"));
  EXPECT_EQ(FindMember(m, Kind::kVenue, "50"), (MemberRef{Kind::kVenue, 0}));
  EXPECT_EQ(FindMember(m, Kind::kQuennet, "50"), (MemberRef{Kind::kQuennet, 1}));
  EXPECT_EQ(FindMember(m, Kind::kBrimlet, "50"), std::nullopt);
  EXPECT_EQ(FindMember(m, Kind::kVenue, "51"), std::nullopt);
}

TEST(KindTest, FieldsReachTheMembersRecord) {
  Mesh m;
  ASSERT_TRUE(m.AddVenue("a", "L", "omada", ""));
  ASSERT_TRUE(m.AddBrimlet("7"));
  // Through a const Mesh the fields can be read; the call on `m` itself below gives fields that
  // can be assigned.
  const Mesh& view = m;
  auto venue = Fields(view, *FindMember(m, Kind::kVenue, "a"));
  EXPECT_EQ(venue.key, "a");
  EXPECT_EQ(venue.address, "10.10.1.1/32");
  auto unit = Fields(m, *FindMember(m, Kind::kBrimlet, "7"));
  EXPECT_EQ(unit.key, "7");
  EXPECT_EQ(unit.address, "10.10.100.7/32");
  const std::string key = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";
  // `unit` is a local, yet the assignment must land in the mesh's own brimlet record and leave the
  // venue's key empty.
  unit.public_key = key;
  EXPECT_EQ(m.brimlet[0].public_key, key);
  EXPECT_EQ(m.venues[0].public_key, "");
}

}  // namespace
}  // namespace corvane::mesh
