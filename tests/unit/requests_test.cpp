// Tests of the request store: loading, saving, the pending-duplicate rule, lookups by id and by
// token (whose digest alone is stored), resolving and deleting, and exact timestamps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/digest.h"
#include "requests/store.h"

namespace corvane::requests {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh object and a directory of its own, so no store file is shared between
// tests. The tests work on a store through Load, Add and Save, then use read() to check the raw
// YAML, since a reload alone would not show what was left out of the file or how it was written.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X's, so the template has to be a writable
    // array. The result points into that local array, and assigning it to dir_ copies it before
    // the array goes away.
    char tmpl[] = "/tmp/requests_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view name = "requests.yaml") const {
    return (fs::path(dir_) / name).string();
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so a Load on the next line sees the whole text.
  static void write(const std::string& p, std::string_view text) { std::ofstream(p) << text; }
  // Leaves id, token, status and both timestamps unset: Add and AddApproved fill them in, and
  // tests that push into the vector directly set the ones they need.
  static Request venue(std::string name) {
    return Request{.peer_type = "venue",
                   .name = std::move(name),
                   .location = "Harbour",
                   .guard_type = "omada",
                   .public_key = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="};
  }

  std::string dir_;
};

TEST_F(StoreTest, MissingFileIsEmptyAndSaveCreatesIt) {
  // Neither "sub" nor "dir" exists yet, so Load has to accept a missing path and Save has to
  // create both levels.
  const std::string p = path("sub/dir/requests.yaml");
  auto store = Load(p);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_TRUE(store->requests.empty());
  EXPECT_EQ(store->Path(), p);
  ASSERT_TRUE(store->Save().has_value());
  EXPECT_EQ(read(p), "requests: []\n");
  // Compared for equality under the full mask, so an extra bit for group or others fails as surely
  // as a missing owner bit.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, EmptyFileAndMalformedFile) {
  write(path(), "");
  auto empty = Load(path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->requests.empty());

  // The YAML itself is well formed; the timestamp is what cannot be parsed, and that one value
  // fails the whole load.
  write(path(), "requests:\n    - id: req-1\n      created_at: yesterday\n");
  auto bad = Load(path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parsing requests file: "))
      << bad.error().Message();
}

TEST_F(StoreTest, AddDrawsIdAndTokenAndKeepsOnlyTheDigest) {
  auto store = Load(path());
  auto added = store->Add(venue("harbour"));
  ASSERT_TRUE(added.has_value());
  const Request& r = *added->request;
  EXPECT_TRUE(std::regex_match(r.id, std::regex("req-[0-9a-f]{8}"))) << r.id;
  EXPECT_TRUE(std::regex_match(added->token, std::regex("[0-9a-f]{64}"))) << added->token;
  EXPECT_EQ(r.token, base::Sha256Hex(added->token));
  EXPECT_EQ(r.status, "pending");
  EXPECT_FALSE(r.created_at.IsZero());
  EXPECT_TRUE(r.resolved_at.IsZero());
  ASSERT_TRUE(store->Save().has_value());

  // The raw text is searched because the plain token must not reach the disk under any key. Unset
  // fields are left out altogether, not written as empty values.
  const std::string text = read(path());
  EXPECT_EQ(text.find(added->token), std::string::npos);
  EXPECT_NE(text.find("token: " + r.token + "\n"), std::string::npos);
  EXPECT_EQ(text.find("resolved_at"), std::string::npos);
  EXPECT_EQ(text.find("subnet"), std::string::npos);

  // Looking up in a reloaded store shows that the saved digest is enough to find the request by
  // its plain token.
  auto again = Load(path());
  auto found = again->GetByToken(added->token);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)->id, r.id);
  // Neither the stored digest, nor the token in upper case or one character short, matches.
  std::string upper = added->token;
  // toupper is undefined for negative values, hence the cast to unsigned char. The result differs
  // from the token as long as it holds a letter a-f, which 64 random hex digits practically always
  // do.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The stored digest is also 64 hex digits, so it has the right length for a token and is refused
  // only because it does not hash to itself. The empty string must not match either.
  for (const std::string& wrong : {r.token, upper, added->token.substr(1), std::string()}) {
    auto miss = again->GetByToken(wrong);
    ASSERT_FALSE(miss.has_value()) << wrong;
    EXPECT_EQ(miss.error().Message(), "request not found");
  }
}

// Among thousands of requests a draw of 32 random bits meets a taken id now and then: the id
// is drawn again, so that approve, deny and delete reach the request they name. Both kinds of
// request draw so.
TEST_F(StoreTest, AnIdAlreadyTakenIsDrawnAgain) {
  const auto draw = base::detail::draw_id;
  // Static, so that the lambda can use it without a capture. It is set to 0 again below because a
  // static keeps its value when the test is repeated in one process.
  static int drawn = 0;
  drawn = 0;
  base::detail::draw_id = []() -> base::Result<std::string> {
    // Draws 1 to 3 give 00c0ffee and draw 4 gives 00c0ffef. Add takes draw 1; AddApproved meets
    // the taken id on draws 2 and 3 and keeps draw 4, hence the count of 4 below.
    return ++drawn < 4 ? "00c0ffee" : "00c0ffef";
  };
  auto store = Load(path());
  auto first = store->Add(venue("harbour"));
  auto second = store->AddApproved(venue("harbour"));
  // Put back before the first ASSERT, which returns from the test on failure and would leave the
  // stub in place for later tests.
  base::detail::draw_id = draw;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(store->requests[0].id, "req-00c0ffee");
  EXPECT_EQ(store->requests[1].id, "req-00c0ffef");
  EXPECT_EQ(drawn, 4);
  ASSERT_TRUE(store->Deny("req-00c0ffee"));
  EXPECT_EQ(store->requests[0].status, "denied");
  EXPECT_EQ(store->requests[1].status, "approved");
}

// A duplicate means the same peer type and the same name, case included, while the earlier request
// is still pending. Another type, "Harbour" for "harbour", or a denied predecessor all let the new
// request in.
TEST_F(StoreTest, PendingDuplicateRule) {
  auto store = Load(path());
  auto first = store->Add(venue("harbour"));
  ASSERT_TRUE(first.has_value());
  // Copied as a string, so that the later calls that add to the store cannot affect it.
  const std::string first_id = first->request->id;

  auto dup = store->Add(venue("harbour"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "pending request already exists for venue \"harbour\"");
  EXPECT_EQ(store->requests.size(), 1u);

  Request unit = venue("harbour");
  unit.peer_type = "brimlet";
  EXPECT_TRUE(store->Add(unit).has_value());
  EXPECT_TRUE(store->Add(venue("Harbour")).has_value());

  ASSERT_TRUE(store->Deny(first_id).has_value());
  auto again = store->Add(venue("harbour"));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->request->id, first_id);
}

// The pending-duplicate rule does not hold AddApproved back, and the pending request it stands
// beside keeps its status. Creation and resolution carry the same time.
TEST_F(StoreTest, AddApprovedStandsBesideAPendingRequestAndIsResolvedAtOnce) {
  auto store = Load(path());
  ASSERT_TRUE(store->Add(venue("harbour")).has_value());
  auto approved = store->AddApproved(venue("harbour"));
  ASSERT_TRUE(approved.has_value()) << approved.error().Message();
  const Request& r = *approved->request;
  EXPECT_EQ(r.status, "approved");
  EXPECT_FALSE(r.created_at.IsZero());
  EXPECT_EQ(r.resolved_at, r.created_at);
  EXPECT_EQ(r.token, base::Sha256Hex(approved->token));
  EXPECT_EQ(store->requests.size(), 2u);
  EXPECT_EQ(store->requests[0].status, "pending");
}

TEST_F(StoreTest, ResolveOnlyPendingAndDeleteKeepsOrder) {
  auto store = Load(path());
  std::vector<std::string> ids;
  for (const char* name : {"a", "b", "c"}) ids.push_back(store->Add(venue(name))->request->id);

  auto approved = store->Approve(ids[0]);
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ((*approved)->status, "approved");
  EXPECT_FALSE((*approved)->resolved_at.IsZero());
  // A copy, not a reference, so the check after the loop compares against the time from before the
  // refused calls.
  const Request before = store->requests[0];
  // Both operations must refuse a resolved request with the same message and change nothing.
  // Approve fixes the type of op, which picks the Deny that takes an id over the one that takes a
  // list.
  for (auto op : {&Store::Approve, &Store::Deny}) {
    auto r = (store.value().*op)(ids[0]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "request \"" + ids[0] + "\" is approved, not pending");
  }
  EXPECT_EQ(store->requests[0].resolved_at, before.resolved_at);
  EXPECT_EQ(store->requests[0].status, "approved");

  auto missing = store->Deny("req-00000000");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "request \"req-00000000\" not found");

  // The middle one of three is deleted, so the checks show that the others close up in their old
  // order.
  ASSERT_TRUE(store->Delete(ids[1]).has_value());
  ASSERT_EQ(store->requests.size(), 2u);
  EXPECT_EQ(store->requests[0].id, ids[0]);
  EXPECT_EQ(store->requests[1].id, ids[2]);
  auto gone = store->Delete(ids[1]);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Message(), "request \"" + ids[1] + "\" not found");

  ASSERT_TRUE(store->Save().has_value());
  const std::string text = read(path());
  EXPECT_EQ(text.find("resolved_at"), text.rfind("resolved_at"));  // only the approved one
  EXPECT_LT(text.find("status: approved"), text.find("resolved_at"));
}

// Pending requests selected by source range and age, expired by age; the source address is
// written after the timestamps, and only when known.
TEST_F(StoreTest, SelectionExpiryAndTheSourceAddress) {
  // One fixed time is passed to every call, so ages do not shift while the test runs and
  // resolved_at can be compared exactly.
  const base::Time now = base::Now();
  const auto ago = [&](int64_t days) {
    return base::Time{.unix = now.unix - days * 86400, .nanos = 0, .offset = now.offset};
  };
  const struct {
    const char* name;
    const char* status;
    base::Time created;
    const char* source;
  } rows[] = {
      {"a", "pending", ago(8), "192.0.2.7"},    {"b", "pending", ago(1), "192.0.2.9"},
      {"c", "pending", ago(10), "2001:db8::1"}, {"d", "approved", ago(30), "192.0.2.8"},
      {"e", "pending", base::Time{}, ""},       {"f", "pending", ago(30), ""},
  };
  auto store = Load(path());
  // Pushed straight into the vector, because Add would set the id, status and creation time
  // itself.
  for (const auto& row : rows) {
    Request r = venue(row.name);
    r.id = std::string("req-") + row.name;
    r.status = row.status;
    r.created_at = row.created;
    r.source_address = row.source;
    store->requests.push_back(r);
  }
  const auto names = [](const std::vector<Request*>& selected) {
    std::string out;
    for (const Request* r : selected) out += r->name;
    return out;
  };
  const auto range = [](const char* text) { return base::ParsePrefix(text); };
  // Only "d" is missing, as it is not pending. It is also old and inside the IPv4 range used
  // below, so its status alone keeps it out of those selections.
  EXPECT_EQ(names(store->Pending({}, now)), "abcef");
  // A request without a source address ("e", "f") matches no range, and the IPv6 one does not
  // match an IPv4 range.
  EXPECT_EQ(names(store->Pending({.from = range("192.0.2.0/24")}, now)), "ab");
  EXPECT_EQ(names(store->Pending({.from = range("2001:db8::/32")}, now)), "c");
  // "b" is one day old and stays out. "e" has no creation time and is not taken for an old
  // request.
  EXPECT_EQ(names(store->Pending({.older_than = 7 * 86400}, now)), "acf");
  EXPECT_EQ(names(store->Pending({.from = range("192.0.2.0/24"), .older_than = 7 * 86400}, now)),
            "a");

  EXPECT_EQ(store->Expire(7 * 86400, now), 3u);
  std::string statuses;
  for (const Request& r : store->requests) statuses += r.status.substr(0, 1);
  // First letters in store order: a, c and f expired, b and e still pending, d approved.
  EXPECT_EQ(statuses, "epeape");
  EXPECT_EQ(store->requests[0].resolved_at, now);
  EXPECT_TRUE(store->requests[1].resolved_at.IsZero());
  EXPECT_EQ(store->Expire(7 * 86400, now), 0u);

  // Pending now yields "b" and "e", at indexes 1 and 4. Its pointers lead into the store's own
  // vector, so they hold only until that vector grows or loses an element.
  store->Deny(store->Pending({}, now));
  EXPECT_EQ(store->requests[1].status, "denied");
  EXPECT_EQ(store->requests[4].status, "denied");
  auto approve = store->Approve("req-a");
  ASSERT_FALSE(approve.has_value());
  EXPECT_EQ(approve.error().Message(), "request \"req-a\" is expired, not pending");

  ASSERT_TRUE(store->Save().has_value());
  const std::string text = read(path());
  EXPECT_NE(text.find("      status: expired\n      created_at: "), std::string::npos) << text;
  // For "a" the address is the last field, followed directly by the next record.
  EXPECT_NE(text.find("\n      source_address: 192.0.2.7\n    - id: req-b\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n      source_address: 2001:db8::1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("source_address: \"\""), std::string::npos) << text;
  auto loaded = Load(path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->requests, store->requests);
}

// Times must keep their nanoseconds and their own UTC offset. Trailing zeros of the fraction are
// dropped (.52), one nanosecond takes all nine digits, and a whole second has no fraction.
TEST_F(StoreTest, TimestampsRoundTripExactly) {
  auto store = Load(path());
  Request r = venue("harbour");
  r.id = "req-4c0de1f7";
  r.token = std::string(64, 'a');
  r.status = "approved";
  // 2026-02-11T16:49:37.52+01:00 and 2026-02-11T17:02:05.000000001Z
  r.created_at = base::Time{.unix = 1770824977, .nanos = 520000000, .offset = 3600};
  r.resolved_at = base::Time{.unix = 1770829325, .nanos = 1, .offset = 0};
  store->requests.push_back(r);
  Request zero = venue("mill");
  // The offset is -19800 seconds, or -05:30, so the minutes carry the sign too: the instant
  // 15:49:37Z is written as 10:19:37-05:30.
  zero.created_at = base::Time{.unix = 1770824977, .nanos = 0, .offset = -5 * 3600 - 1800};
  store->requests.push_back(zero);
  ASSERT_TRUE(store->Save().has_value());

  const std::string text = read(path());
  EXPECT_NE(text.find("      created_at: 2026-02-11T16:49:37.52+01:00\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("      resolved_at: 2026-02-11T17:02:05.000000001Z\n"), std::string::npos);
  EXPECT_NE(text.find("      created_at: 2026-02-11T10:19:37-05:30\n"), std::string::npos);

  auto loaded = Load(path());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->requests.size(), 2u);
  EXPECT_EQ(loaded->requests[0].created_at, r.created_at);
  EXPECT_EQ(loaded->requests[0].resolved_at, r.resolved_at);
  EXPECT_EQ(loaded->requests[1].created_at, zero.created_at);
  EXPECT_EQ(loaded->requests[0].location, "Harbour");
}

TEST_F(StoreTest, SaveMakesAnExistingFileOwnerOnly) {
  // The file starts out readable by group and others; an explicit chmod sets that whatever the
  // umask is. Save must narrow the mode, not carry over the one it finds.
  write(path(), "requests: []\n");
  ::chmod(path().c_str(), 0644);
  auto store = Load(path());
  ASSERT_TRUE(store->Add(venue("harbour")).has_value());
  ASSERT_TRUE(store->Save().has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace corvane::requests
