// Tests of the invitation store and of redemption: lifetimes, the states time moves an
// invitation through, lookups by token, what a claim must match, and a redemption that either
// takes the member in whole or changes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "base/digest.h"
#include "invites/redeem.h"
#include "invites/store.h"

namespace corvane::invites {
namespace {

// Follows an invitation from its lifetime text through creation, lookup and expiry to redemption.
// Store hands out a token once and keeps its digest; Redeem then adds the member to the mesh,
// files an approved request and marks the invitation used, or leaves all three as they were. The
// times to judge by are passed in, so expiry is tested without waiting. The key here stands for
// the joining member's public key wherever a test redeems.
constexpr const char* kKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

// The three units meet at the same limit: 30 days, 720 hours and 43200 minutes are each 2592000
// seconds, and the limit itself is accepted. Leading zeros are allowed, so 007d is 7 times 86400,
// or 604800.
TEST(LifetimeTest, AcceptsMinutesHoursAndDaysUpToThirtyDays) {
  const std::pair<const char*, int64_t> good[] = {
      {"1m", 60},       {"30m", 1800},     {"24h", 86400},      {"7d", 604800},
      {"30d", 2592000}, {"720h", 2592000}, {"43200m", 2592000}, {"007d", 604800},
  };
  for (auto [text, seconds] : good) {
    auto got = ParseLifetime(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, seconds) << text;
  }
  // The last number does not fit in 64 bits; it has to be reported as too long, not wrap round to
  // a small value that might pass.
  const std::pair<const char*, const char*> bad[] = {
      {"",
       "invalid expiry \"\": use a whole number of minutes, hours or days, such as 30m, 24h "
       "or 7d"},
      {"24", "invalid expiry \"24\": use a whole number"},
      {"h", "invalid expiry \"h\": use a whole number"},
      {"1.5d", "invalid expiry \"1.5d\": use a whole number"},
      {"-1d", "invalid expiry \"-1d\": use a whole number"},
      {"+1d", "invalid expiry \"+1d\": use a whole number"},
      {"1w", "invalid expiry \"1w\": use a whole number"},
      {"1 d", "invalid expiry \"1 d\": use a whole number"},
      {"0h", "invalid expiry \"0h\": must be more than 0"},
      {"31d", "invalid expiry \"31d\": at most 30 days (30d, 720h)"},
      {"721h", "invalid expiry \"721h\": at most 30 days"},
      {"99999999999999999999d", "invalid expiry \"99999999999999999999d\": at most 30 days"},
  };
  for (auto [text, message] : bad) {
    auto got = ParseLifetime(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_TRUE(got.error().Message().starts_with(message)) << got.error().Message();
  }
}

// Builds a venue with the location and guard type that validation demands. An empty subnet leaves
// the choice of LAN to the mesh; id, token and times keep their defaults.
Invitation venue(std::string name, std::string subnet = "") {
  return Invitation{.peer_type = "venue",
                    .name = std::move(name),
                    .location = "Harbour",
                    .guard_type = "omada",
                    .subnet = std::move(subnet)};
}

TEST(InvitationTest, ValidateRefusesWhatNoRegistrationCouldRedeem) {
  EXPECT_TRUE(Validate(venue("a")).has_value());
  EXPECT_TRUE(Validate(Invitation{.peer_type = "brimlet", .name = "7"}).has_value());
  // A missing name is called a name for a venue but an id for a quennet. Control characters are
  // refused and shown escaped, so the message stays on one line. Guard types are matched with
  // case.
  const std::pair<Invitation, const char*> bad[] = {
      {Invitation{.peer_type = "router", .name = "r"}, "invalid peer type \"router\""},
      {venue(""), "name must not be empty"},
      {Invitation{.peer_type = "quennet"}, "id must not be empty"},
      {venue("a\nb"), "invalid name \"a\\nb\": control characters are not allowed"},
      {Invitation{.peer_type = "brimlet", .name = "\x7f"},
       "invalid id \"\\x7f\": control characters are not allowed"},
      {Invitation{.peer_type = "venue", .name = "a", .guard_type = "omada"},
       "location must not be empty"},
      {Invitation{.peer_type = "venue", .name = "a", .location = "x", .guard_type = "Omada"},
       "invalid guard type \"Omada\": must be omada, citymesh, or linuxvm"},
      {venue("a", "10.1.0.0/16\n"), "invalid LAN \"10.1.0.0/16\\n\": control characters"},
  };
  for (const auto& [inv, message] : bad) {
    auto s = Validate(inv);
    ASSERT_FALSE(s.has_value()) << message;
    EXPECT_TRUE(s.error().Message().starts_with(message)) << s.error().Message();
  }
}

TEST(InvitationTest, TimeMovesAnOpenInvitationToExpiredAtItsExpiry) {
  Store store;
  auto created = store.Create(venue("a"), 3600);
  ASSERT_TRUE(created.has_value());
  // A reference to the store's own record, not a copy, so the later call to Revoke shows through
  // it.
  Invitation& inv = *created->invitation;
  EXPECT_EQ(inv.expires_at.unix - inv.created_at.unix, 3600);
  // The stored token is the digest of the one handed out; the plain token exists only in the
  // result of Create.
  EXPECT_EQ(inv.token, base::Sha256Hex(created->token));
  EXPECT_EQ(created->token.size(), 64u);
  // Steps back one nanosecond, borrowing a second when the nanoseconds were 0, to test the instant
  // right before expiry.
  base::Time just_before = inv.expires_at;
  just_before.nanos -= 1;
  if (just_before.nanos < 0) {
    just_before.nanos += 1000000000;
    just_before.unix -= 1;
  }
  EXPECT_EQ(StateAt(inv, just_before), kOpen);
  // The expiry instant already counts as expired: the open period includes its start but not its
  // end.
  EXPECT_EQ(StateAt(inv, inv.expires_at), kExpired);
  EXPECT_TRUE(HeardAt(inv, just_before));
  EXPECT_FALSE(HeardAt(inv, inv.expires_at));
  EXPECT_EQ(store.OpenFor("venue", "a", just_before), &inv);
  EXPECT_EQ(store.OpenFor("venue", "a", inv.expires_at), nullptr);
  // An expired invitation can still be revoked, so the list says what the operator meant.
  ASSERT_TRUE(store.Revoke(inv.id).has_value());
  // Revocation outranks time, so even an instant before the expiry now gives revoked.
  EXPECT_EQ(StateAt(inv, just_before), kRevoked);
  auto again = store.Revoke(inv.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "invitation \"" + inv.id + "\" is revoked, not open");
  EXPECT_EQ(store.Revoke("inv-00000000").error().Message(),
            "invitation \"inv-00000000\" not found");
}

TEST(InvitationTest, OnlyTheInvitationsOwnTokenFindsIt) {
  Store store;
  auto a = store.Create(venue("a"), 3600);
  auto b = store.Create(venue("b"), 3600);
  ASSERT_TRUE(a && b);
  auto found = store.GetByToken(b->token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->name, "b");
  // The last two values are the same text, the stored digest. Lookup hashes what it is given, so
  // the digest gets hashed again and matches nothing: reading the store does not yield a usable
  // token.
  for (const std::string& wrong : {std::string(""), b->token.substr(1), b->token + "0",
                                   base::Sha256Hex(b->token), store.invites[1].token}) {
    auto got = store.GetByToken(wrong);
    ASSERT_FALSE(got.has_value()) << wrong;
    // The wrong tokens share one message, which does not tell how a token was wrong.
    EXPECT_EQ(got.error().Message(), "invitation not found");
  }
}

// A token is heard while its invitation is open and, once used, until its member has fetched its
// configuration or the invitation expires; a revoked one never again.
TEST(InvitationTest, ARegistrationIsHeardWhileTheInvitationIsOpenOrItsAnswerMayBeLost) {
  Store store;
  auto created = store.Create(venue("a"), 3600);
  ASSERT_TRUE(created);
  const Invitation open = *created->invitation;
  const base::Time now = base::Now();
  const base::Time fetched = now;
  // One second past the expiry, with zero nanoseconds, is later than the expiry whatever fraction
  // that had.
  const base::Time expired = base::InLocalZone(open.expires_at.unix + 1, 0);
  // The columns are the status, when the configuration was fetched, the time asked about and
  // whether the token is heard. A zero time means not fetched yet.
  const std::tuple<std::string_view, base::Time, base::Time, bool> cases[] = {
      {kOpen, {}, now, true},      {kOpen, {}, expired, false},  {kUsed, {}, now, true},
      {kUsed, {}, expired, false}, {kUsed, fetched, now, false}, {kRevoked, {}, now, false},
  };
  for (const auto& [status, fetched_at, at, heard] : cases) {
    Invitation inv = open;
    inv.status = status;
    inv.config_fetched_at = fetched_at;
    EXPECT_EQ(HeardAt(inv, at), heard) << status << " fetched " << !fetched_at.IsZero();
  }
}

TEST(InvitationTest, AClaimMatchesOnlyItsOwnMember) {
  const Invitation inv = venue("a", "192.168.40.0/24");
  // An empty field in a claim means it was not stated and matches whatever the invitation holds; a
  // stated one must be equal. Kind and name are compared exactly, so a capital letter or a
  // trailing space is enough to fail.
  const std::pair<Claim, bool> cases[] = {
      {{"venue", "a", "", "", ""}, true},
      {{"venue", "a", "Harbour", "omada", "192.168.40.0/24"}, true},
      {{"venue", "b", "", "", ""}, false},
      {{"brimlet", "a", "", "", ""}, false},
      {{"Venue", "a", "", "", ""}, false},
      {{"venue", "a ", "", "", ""}, false},
      {{"venue", "a", "Elsewhere", "", ""}, false},
      {{"venue", "a", "", "linuxvm", ""}, false},
      {{"venue", "a", "", "", "192.168.41.0/24"}, false},
  };
  for (const auto& [claim, matches] : cases) {
    EXPECT_EQ(Matches(inv, claim), matches)
        << claim.peer_type << " " << claim.name << " " << claim.location << " " << claim.subnet;
  }
  const Invitation unit{.peer_type = "brimlet", .name = "7"};
  EXPECT_TRUE(Matches(unit, {"brimlet", "7", "", "", ""}));
  // This invitation has no location, so stating one is a mismatch; the empty side is excused only
  // in the claim.
  EXPECT_FALSE(Matches(unit, {"brimlet", "7", "Harbour", "", ""}));
}

TEST(RedeemTest, TakesTheMemberInFilesAnApprovedRequestAndUsesTheInvitation) {
  mesh::Mesh m;
  requests::Store reqs;
  // A request filed with the API token for the same venue meanwhile stays pending beside it.
  ASSERT_TRUE(reqs.Add(requests::Request{.peer_type = "venue", .name = "a"}).has_value());
  Store store;
  auto created = store.Create(venue("a"), 3600);
  Invitation& inv = *created->invitation;
  auto done = Redeem(inv, m, reqs, kKey);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  EXPECT_TRUE(done->member_added);
  ASSERT_EQ(m.venues.size(), 1u);
  EXPECT_EQ(m.venues[0].name, "a");
  EXPECT_EQ(m.venues[0].public_key, kKey);
  // The invitation named no LAN, so the mesh assigned this one.
  EXPECT_EQ(m.venues[0].lan, "10.0.1.0/24");
  ASSERT_EQ(reqs.requests.size(), 2u);
  EXPECT_EQ(reqs.requests[0].status, requests::kPending);
  const requests::Request& r = reqs.requests[1];
  EXPECT_EQ(r.status, requests::kApproved);
  // The request is filed already approved, so it is resolved at the moment it is created.
  EXPECT_EQ(r.resolved_at, r.created_at);
  // The request has a token of its own, returned in plain once and stored as a digest, as for
  // invitations.
  EXPECT_EQ(r.token, base::Sha256Hex(done->request.token));
  EXPECT_EQ(inv.status, kUsed);
  // The used invitation records the id of the request it led to.
  EXPECT_EQ(inv.request, r.id);
  EXPECT_EQ(inv.resolved_at, r.resolved_at);
}

TEST(RedeemTest, AMemberThePlanRefusesChangesNothing) {
  mesh::Mesh m;
  ASSERT_TRUE(m.AddVenue("x", "X", "omada", "192.168.40.0/24").has_value());
  requests::Store reqs;
  ASSERT_TRUE(reqs.Add(requests::Request{.peer_type = "venue", .name = "b"}).has_value());
  // Copies taken before the call are what the results are compared with, so a partial change to
  // any of the three would show.
  const mesh::Mesh m_before = m;
  const requests::Store reqs_before = reqs;
  // The /25 lies inside the /24 that venue x already holds, so the plan refuses it.
  Invitation inv = venue("a", "192.168.40.0/25");
  inv.status = kOpen;
  const Invitation inv_before = inv;
  auto done = Redeem(inv, m, reqs, kKey);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Message().starts_with("adding venue to mesh: LAN 192.168.40.0/25 "))
      << done.error().Message();
  EXPECT_EQ(m.venues, m_before.venues);
  EXPECT_EQ(reqs.requests, reqs_before.requests);
  EXPECT_EQ(inv, inv_before);
}

// The operator chose an invitation's LAN: any width of a private range, a public one only when
// allowed, which the venue then carries as meant; the member cannot take a key another holds.
TEST(RedeemTest, TheOperatorsLANAndTheMembersKey) {
  // The columns are the LAN, whether a public one is allowed, whether redemption succeeds, and
  // whether the venue is marked public. The private /12 needs no permission and gets no mark.
  for (const auto& [subnet, allowed, taken, marked] :
       {std::tuple{"172.16.0.0/12", false, true, false},
        {"8.8.8.0/24", false, false, false},
        {"8.8.8.0/24", true, true, true}}) {
    mesh::Mesh m;
    requests::Store reqs;
    Invitation inv = venue("a", subnet);
    inv.public_lan = allowed;
    inv.status = kOpen;
    auto done = Redeem(inv, m, reqs, kKey);
    ASSERT_EQ(done.has_value(), taken) << subnet;
    if (taken) {
      EXPECT_EQ(m.venues.at(0).public_lan, marked) << subnet;
    }
  }
  mesh::Mesh m;
  m.hub.public_key = kKey;
  requests::Store reqs;
  Invitation inv = venue("a");
  inv.status = kOpen;
  EXPECT_EQ(Redeem(inv, m, reqs, kKey).error().Message(),
            "adding venue to mesh: that public key is already used by the hub");
  // The key is refused before anything is filed, and the invitation stays open for another try.
  EXPECT_TRUE(reqs.requests.empty());
  EXPECT_EQ(inv.status, kOpen);
}

TEST(RedeemTest, CompletesARedemptionCutShortAfterTheInventorySave) {
  mesh::Mesh m;
  // Sets up what an interrupted run leaves behind: the venue is in the mesh with the member's key,
  // but no request exists and the invitation is not used.
  auto v = m.AddVenue("a", "Harbour", "omada", "");
  (*v)->public_key = kKey;
  const auto venues = m.venues;
  requests::Store reqs;
  Invitation inv = venue("a");
  auto done = Redeem(inv, m, reqs, kKey);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  // The same name with the same key is recognised as this member, so the mesh is left alone while
  // the remaining steps are carried out.
  EXPECT_FALSE(done->member_added);
  EXPECT_EQ(m.venues, venues);
  EXPECT_EQ(inv.status, kUsed);
  // Another key is another member: the name is taken.
  Invitation other = venue("a");
  EXPECT_FALSE(Redeem(other, m, reqs, "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=").has_value());
}

TEST(CheckNewTest, RefusesWhatCouldNotBeTakenIn) {
  mesh::Mesh m;
  ASSERT_TRUE(m.AddBrimlet("7").has_value());
  ASSERT_TRUE(m.AddVenue("x", "X", "omada", "192.168.40.0/24").has_value());
  requests::Store reqs;
  auto pending = reqs.Add(requests::Request{.peer_type = "quennet", .name = "55"});
  Store store;
  auto open = store.Create(venue("a"), 3600);
  const base::Time now = base::Now();
  // The time is passed in because an open invitation blocks a new one only until it expires.
  EXPECT_TRUE(
      CheckNew(Invitation{.peer_type = "brimlet", .name = "8"}, store, m, reqs, now).has_value());
  // Names are unique within a kind: a brimlet 7 does not stop a venue called 7.
  EXPECT_TRUE(
      CheckNew(
          Invitation{.peer_type = "venue", .name = "7", .location = "L", .guard_type = "omada"},
          store, m, reqs, now)
          .has_value());
  // Each row is blocked by a different source: the mesh, an open invitation, a pending request,
  // and a LAN that overlaps one in use.
  const std::pair<Invitation, std::string> bad[] = {
      {Invitation{.peer_type = "brimlet", .name = "7"}, "brimlet \"7\" already exists"},
      {venue("a"), "open invitation " + open->invitation->id + " already exists for venue \"a\""},
      {Invitation{.peer_type = "quennet", .name = "55"},
       "pending request " + pending->request->id + " already exists for quennet \"55\""},
      {venue("b", "192.168.40.0/24"),
       "adding venue to mesh: LAN 192.168.40.0/24 overlaps the LAN of venue \"x\""},
  };
  for (const auto& [inv, message] : bad) {
    auto s = CheckNew(inv, store, m, reqs, now);
    ASSERT_FALSE(s.has_value()) << message;
    EXPECT_TRUE(s.error().Message().starts_with(message)) << s.error().Message();
  }
  // Once it has expired, the same kind and name may be invited again.
  EXPECT_TRUE(CheckNew(venue("a"), store, m, reqs, open->invitation->expires_at).has_value());
}

}  // namespace
}  // namespace corvane::invites
