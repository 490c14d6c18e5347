// Tests of the API handlers through the router, without a network: authentication, decoding
// and validation of registrations, the duplicate checks, status and configuration download.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/handlers.h"
#include "api/handlers_internal.h"
#include "config/generate.h"
#include "requests/store.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

// Shaped like a real key because registrations must pass the 44-character base64 check. BadBodies
// cuts it at positions 20, 42 and 43, so its length and its single trailing "=" matter there.
constexpr const char* kKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=";

// Gives each test its own directory, inventory file and server. Requests go straight into the
// router as values, and tests play the part of an outside writer by loading, changing and saving
// the same two YAML files the server uses.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/api_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    mesh_path_ = dir_ + "/mesh.yaml";
    requests_path_ = dir_ + "/requests.yaml";
    mesh::Mesh m;
    m.hub = mesh::Hub{.address = "10.10.0.1/24",
                      .listen_port = 51820,
                      .endpoint = "203.0.113.10",
                      .endpoint_hostname = "",
                      .private_key_file = dir_ + "/hub.key",
                      .public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
    // Only the inventory is written. The request file stays absent until something is stored,
    // which lets tests take its absence as proof that nothing was filed. If this assertion fails,
    // gtest skips the test body but still runs TearDown.
    ASSERT_TRUE(m.SaveTo(mesh_path_).has_value());
    server_ = std::make_unique<Server>(mesh_path_, requests_path_, "s3cret", false);
    router_ = server_->Handler();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds the request by hand and returns the router's answer in the same thread. The remote
  // address is a bare IP without a port; tests of limits pass their own, the others share
  // 127.0.0.1.
  Response call(std::string method, std::string path, Headers headers = {}, std::string body = "",
                std::string remote = "127.0.0.1") {
    Request r{.method = std::move(method),
              .path = std::move(path),
              .headers = std::move(headers),
              .body = std::move(body),
              .path_values = {},
              .remote = std::move(remote)};
    return router_.Serve(r);
  }
  // The header name is lower case here and capitalised in BearerToken, so between them the tests
  // need a lookup that ignores case.
  Response post(std::string body, std::string auth = "Bearer s3cret",
                std::string remote = "127.0.0.1") {
    return call("POST", "/api/v1/register", {{"authorization", auth}}, std::move(body),
                std::move(remote));
  }
  // The name is pasted in without JSON escaping. A caller passing "a\\nb" therefore sends the two
  // characters \n, which the server's JSON decoder turns into a real newline. Doubled braces are
  // fmt's way of writing one.
  static std::string venueBody(std::string_view name, std::string_view guard = "omada") {
    return fmt::format(
        R"({{"peer_type":"venue","name":"{}","public_key":"{}","location":"Harbour","guard_type":"{}"}})",
        name, kKey, guard);
  }
  // Registers and returns the request token.
  std::string registerVenue(std::string_view name) {
    // Uses EXPECT because the ASSERT macros can only return from void functions. If the body holds
    // no token, m[1] is an unmatched group and the result is an empty string, so the caller
    // carries on with a bad token after the failure is recorded.
    Response r = post(venueBody(name));
    EXPECT_EQ(r.status, 201) << r.body;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"re("token":"([0-9a-f]{64})")re")));
    return m[1];
  }
  static std::string header(const Response& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "<none>";
  }
  // The message goes in as it is, so callers must write it already escaped for JSON, for example
  // \"harbour\" inside a raw string. The newline at the end is part of every error body.
  static std::string error(std::string_view message) {
    return fmt::format("{{\"error\":\"{}\"}}\n", message);
  }
  // A file that cannot be opened reads as an empty string, not as a failure.
  std::string read(const std::string& p) const {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    return ss.str();
  }
  // Parses the file anew on each call. Changes to the returned copy stay in the test until Save()
  // writes them back, and only then can the server see them.
  mesh::Mesh loadMesh() { return *mesh::Load(mesh_path_); }

  std::string dir_, mesh_path_, requests_path_;
  std::unique_ptr<Server> server_;
  Router router_;
};

TEST_F(ApiTest, HealthAndRouting) {
  Response r = call("GET", "/api/v1/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  // HEAD is answered wherever GET is, which is also why the Allow header further down names both
  // for a path that serves GET.
  EXPECT_EQ(call("HEAD", "/api/v1/health").status, 200);

  Response missing = call("GET", "/api/v1/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, error("not found"));
  Response wrong = call("GET", "/api/v1/register");
  // A known path with the wrong method is 405 and names what it does accept; 404 is left for paths
  // that match nothing. An empty token segment, as in register//status, matches nothing either.
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(header(wrong, "Allow"), "POST");
  EXPECT_EQ(header(call("DELETE", "/api/v1/health"), "Allow"), "GET, HEAD");
  EXPECT_EQ(call("GET", "/api/v1/register//status").status, 404);
}

TEST_F(ApiTest, BearerToken) {
  // The scheme is the exact text "Bearer " with its one space: "Bearer" alone fails on the header,
  // while "Bearer " passes that step with an empty token. What follows is compared untrimmed, so a
  // second space or a trailing one makes a wrong token. All nine cases come from one address, and
  // ten wrong tokens get an address refused, so a table grown past ten may start to see 429.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "missing Authorization header"},
      {"", "missing Authorization header"},
      {"bearer s3cret", "invalid Authorization header"},
      {"Bearer", "invalid Authorization header"},
      {"Basic s3cret", "invalid Authorization header"},
      {"Bearer s3cret ", "invalid token"},
      {"Bearer  s3cret", "invalid token"},
      {"Bearer s3cre", "invalid token"},
      {"Bearer ", "invalid token"},
  };
  for (const auto& [auth, message] : cases) {
    Headers headers;
    if (auth) headers.emplace_back("Authorization", *auth);
    Response r = call("POST", "/api/v1/register", headers, venueBody("harbour"));
    EXPECT_EQ(r.status, 401) << auth.value_or("(none)");
    EXPECT_EQ(r.body, error(message)) << auth.value_or("(none)");
  }
  // Every body above was a valid registration, so a file here would mean one was stored before the
  // token was checked.
  EXPECT_FALSE(fs::exists(requests_path_));
}

TEST_F(ApiTest, BadBodies) {
  // The broken keys each fail differently. The first 43 characters lack the padding. Swapping
  // character 20 for a JSON \n keeps the length at 44 but puts a newline inside. 42 characters
  // plus "==" is 44 long yet holds only 31 bytes, and 43 plus "A" has no padding and holds 33,
  // where a key has 32.
  const std::string key(kKey);
  // Each body gets one message, so the table also fixes the order of the checks: peer_type, name
  // and public_key, then for a venue location and guard_type, and its subnet last. "null" counts
  // as valid JSON with every field empty and so fails on peer_type, while "[]" is refused as JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid JSON"},
      {"{", "invalid JSON"},
      {"[]", "invalid JSON"},
      {R"({"peer_type":"venue","name":7})", "invalid JSON"},
      {"\x00\xff\xfe garbage", "invalid JSON"},
      {"null", "invalid peer_type: must be venue, brimlet, or quennet"},
      {R"({"peer_type":"Venue"})", "invalid peer_type: must be venue, brimlet, or quennet"},
      {R"({"peer_type":"brimlet"})", "name is required"},
      {R"({"peer_type":"brimlet","name":"b"})", "public_key is required"},
      {R"({"peer_type":"brimlet","name":"b","public_key":")" + key.substr(0, 43) + R"("})",
       "public_key must be a valid WireGuard public key (44-char base64)"},
      {R"({"peer_type":"brimlet","name":"b","public_key":")" + key.substr(0, 20) + "\\n" +
           key.substr(21) + R"("})",
       "public_key must be a valid WireGuard public key (44-char base64)"},
      {R"({"peer_type":"brimlet","name":"b","public_key":")" + key.substr(0, 42) + R"(=="})",
       "public_key must be a valid WireGuard public key (44-char base64)"},
      {R"({"peer_type":"brimlet","name":"b","public_key":")" + key.substr(0, 43) + R"(A"})",
       "public_key must be a valid WireGuard public key (44-char base64)"},
      {R"({"peer_type":"venue","name":"v","public_key":")" + key + R"("})",
       "location is required for venue registration"},
      {R"({"peer_type":"venue","name":"v","public_key":")" + key + R"(","location":"x"})",
       "guard_type is required for venue registration"},
      {venueBody("v", "Omada"), "invalid guard_type: must be omada, citymesh, or linuxvm"},
      {venueBody("a\\nb"), "name must not contain control characters"},
      {venueBody("a\\tb"), "name must not contain control characters"},
      {venueBody("a\\u007fb"), "name must not contain control characters"},
      {R"({"peer_type":"brimlet","name":"b","public_key":")" + key + R"(","subnet":"x\r"})",
       "subnet must not contain control characters"},
      // A venue's subnet keeps the rules of a LAN, checked after the others.
      {R"({"peer_type":"venue","name":"v","public_key":")" + key +
           R"(","location":"x","guard_type":"omada","subnet":"x"})",
       R"(LAN \"x\" is not an IPv4 or IPv6 prefix in CIDR form (e.g. 172.16.0.0/16))"},
      {R"({"peer_type":"venue","name":"v","public_key":")" + key +
           R"(","location":"x","guard_type":"omada","subnet":"0.0.0.0/0"})",
       "LAN 0.0.0.0/0 is the whole internet, never a member's LAN"},
      {R"({"peer_type":"venue","name":"v","public_key":")" + key +
           R"(","location":"x","guard_type":"Omada","subnet":"0.0.0.0/0"})",
       "invalid guard_type: must be omada, citymesh, or linuxvm"},
  };
  for (const auto& [body, message] : cases) {
    Response r = post(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, error(message)) << body;
  }
  EXPECT_FALSE(fs::exists(requests_path_));
}

TEST_F(ApiTest, RegisterFilesAPendingRequest) {
  // Field names match whatever their case, and unknown fields are skipped. The guard_type list
  // applies to venues only, so a brimlet may send any text and have it kept.
  Response r = post(R"({"PEER_TYPE":"brimlet","name":"b-17","public_key":")" + std::string(kKey) +
                    R"(","location":"L","guard_type":"anything","ignored":[1,2]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  std::smatch m;
  // regex_match has to cover the whole body, so an extra field, another field order or a missing
  // final newline fails here.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(
          R"re(\{"token":"([0-9a-f]{64})","id":"(req-[0-9a-f]{8})","status":"pending"\}\n)re")))
      << r.body;
  auto store = requests::Load(requests_path_);
  ASSERT_EQ(store->requests.size(), 1u);
  const requests::Request& req = store->requests[0];
  EXPECT_EQ(req.id, m[2]);
  EXPECT_EQ(req.peer_type, "brimlet");
  EXPECT_EQ(req.location, "L");
  EXPECT_EQ(req.guard_type, "anything");
  EXPECT_EQ(req.public_key, kKey);
  // The token must not stand in the file in readable form, yet GetByToken must still find the
  // request when given it.
  EXPECT_EQ(read(requests_path_).find(m[1].str()), std::string::npos);
  EXPECT_TRUE(store->GetByToken(m[1].str()).has_value());
}

TEST_F(ApiTest, Duplicates) {
  mesh::Mesh m = loadMesh();
  ASSERT_TRUE(m.AddVenue("harbour", "H", "omada", "").has_value());
  ASSERT_TRUE(m.AddVenue("a&b<c>", "H", "omada", "").has_value());
  ASSERT_TRUE(m.SetVenueDisabled("harbour", true).has_value());  // disabled is still there
  ASSERT_TRUE(m.Save().has_value());

  Response in_mesh = post(venueBody("harbour"));
  EXPECT_EQ(in_mesh.status, 409);
  EXPECT_EQ(in_mesh.body, error(R"(venue \"harbour\" already exists in mesh)"));
  EXPECT_FALSE(fs::exists(requests_path_));  // the inventory is checked first
  EXPECT_EQ(post(venueBody("a&b<c>")).body,
            error(R"(venue \"a\u0026b\u003cc\u003e\" already exists in mesh)"));
  // Another kind may carry the same name.
  EXPECT_EQ(post(R"({"peer_type":"quennet","name":"harbour","public_key":")" + std::string(kKey) +
                 R"("})")
                .status,
            201);

  registerVenue("mill");
  Response pending = post(venueBody("mill"));
  EXPECT_EQ(pending.status, 409);
  EXPECT_EQ(pending.body, error(R"(pending request already exists for venue \"mill\")"));

  // The quennet was filed first and "mill" after it, so back() is the pending "mill". Once denied
  // it no longer blocks the name, and the same registration is accepted.
  auto store = requests::Load(requests_path_);
  ASSERT_TRUE(store->Deny(store->requests.back().id).has_value());
  ASSERT_TRUE(store->Save().has_value());
  EXPECT_EQ(post(venueBody("mill")).status, 201);
}

TEST_F(ApiTest, AVenuesSubnetMustNotClashWithTheInventory) {
  mesh::Mesh m = loadMesh();
  ASSERT_TRUE(m.AddVenue("harbour", "H", "omada", "").has_value());
  ASSERT_TRUE(m.Save().has_value());
  // The name is the same for all kinds. That causes no duplicate at the end, since the brimlet and
  // the venue called "new" are of different kinds.
  auto body = [](std::string_view type, std::string_view subnet) {
    return fmt::format(
        R"({{"peer_type":"{}","name":"new","public_key":"{}","location":"L","guard_type":"omada","subnet":"{}"}})",
        type, kKey, subnet);
  };
  for (const char* subnet : {"10.0.1.0/24", "10.0.0.0/23"}) {
    Response r = post(body("venue", subnet));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              error(fmt::format(R"(LAN {} overlaps the LAN of venue \"harbour\" (10.0.1.0/24))",
                                subnet)));
  }
  EXPECT_EQ(post(body("venue", "10.10.0.0/16")).body,
            error("LAN 10.10.0.0/16 overlaps the tunnel network 10.10.0.0/16"));
  EXPECT_FALSE(fs::exists(requests_path_));
  // Other kinds never use a subnet: it is stored as sent.
  EXPECT_EQ(post(body("brimlet", "10.0.1.0/24")).status, 201);
  EXPECT_EQ(post(body("venue", "10.0.2.0/24")).status, 201);
}

// The inventory's answers come before the store is read, and a store that cannot be read
// fails only what needs it.
TEST_F(ApiTest, TheInventoryIsCheckedBeforeTheStoreIsRead) {
  mesh::Mesh m = loadMesh();
  ASSERT_TRUE(m.AddVenue("harbour", "H", "omada", "").has_value());
  ASSERT_TRUE(m.Save().has_value());
  fs::create_directory(requests_path_);  // unreadable as a file
  // 409 and 400 can only come from the inventory here, because reading the store would have failed
  // first.
  EXPECT_EQ(post(venueBody("harbour")).status, 409);
  EXPECT_EQ(post(R"({"peer_type":"venue","name":"v","public_key":")" + std::string(kKey) +
                 R"(","location":"x","guard_type":"omada","subnet":"10.0.1.0/24"})")
                .status,
            400);
  // This one has a free name and no subnet to object to, so it gets as far as the store and fails
  // there.
  EXPECT_EQ(post(venueBody("mill")).status, 500);
}

TEST_F(ApiTest, AtMostAThousandPendingRequests) {
  // With no file at the path, Load gives an empty store to fill, not an error.
  auto store = requests::Load(requests_path_);
  // One more entry than the limit, but entry 0 is denied, so exactly kMaxPendingRequests are
  // pending. A count that took in resolved requests would also refuse, which is why the steps
  // below free places one at a time.
  for (size_t i = 0; i < kMaxPendingRequests + 1; ++i) {
    store->requests.push_back({.id = fmt::format("req-{:08x}", i),
                               .peer_type = "brimlet",
                               .name = fmt::format("b{}", i),
                               .public_key = kKey,
                               .status = std::string(i == 0 ? "denied" : "pending")});
  }
  ASSERT_TRUE(store->Save().has_value());
  // A refused registration must leave the file byte for byte as it was.
  const std::string before = read(requests_path_);
  Response r = post(venueBody("harbour"));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, error("too many pending requests"));
  EXPECT_EQ(read(requests_path_), before);
  // Resolving one makes room for one.
  ASSERT_TRUE(store->Deny("req-00000001").has_value());
  // The refusal wrote nothing, so the copy held here still equals the file and saving it loses no
  // request.
  ASSERT_TRUE(store->Save().has_value());
  EXPECT_EQ(post(venueBody("harbour")).status, 201);
  EXPECT_EQ(post(venueBody("mill")).status, 429);
  // The server has added "harbour" since the last load. Saving the old copy would drop that
  // request and free a second place, so the store has to be read again before the delete.
  store = requests::Load(requests_path_);
  ASSERT_TRUE(store->Delete("req-00000002").has_value());
  ASSERT_TRUE(store->Save().has_value());
  EXPECT_EQ(post(venueBody("mill")).status, 201);
}

TEST_F(ApiTest, WrongTokensFromOneAddressAreRefusedWithRetryAfter) {
  // Capture starts before the first wrong token so that the log line written when the address is
  // shut out is caught. It must be ended by GetCapturedStderr before the test returns.
  testing::internal::CaptureStderr();
  // The tenth wrong token still gets 401; refusal with 429 begins with the request after it.
  for (int i = 0; i < 10; ++i) {
    Response r = post(venueBody("harbour"), "Bearer guess-" + std::to_string(i), "192.0.2.1");
    EXPECT_EQ(r.status, 401) << i;
  }
  // Refused whatever it sends now, the right token included, before the token is looked at.
  for (const char* auth : {"Bearer s3cret", "Bearer guess", ""}) {
    Response r = post(venueBody("harbour"), auth, "192.0.2.1");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, error("too many invalid tokens, try again later"));
    const int wait = std::stoi(header(r, "Retry-After"));
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 60);
  }
  // Another address with the right token is never held up.
  EXPECT_EQ(post(venueBody("harbour"), "Bearer s3cret", "192.0.2.2").status, 201);
  const std::string log = testing::internal::GetCapturedStderr();
  // One line for the whole refusal, though three more requests were turned away after it.
  // Otherwise a client that keeps trying could fill the log.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(" refusing 192.0.2.1 for a while: too many invalid API tokens\n"),
            std::string::npos)
      << log;
  // Neither the tokens tried nor the right one may reach the log.
  EXPECT_EQ(log.find("guess"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Thirty addresses of one /24 each guess once: each of them is refused from then on, even with
// the right token, while a clean address of that /24 and other networks still get in.
TEST_F(ApiTest, AGuessingNetworkHoldsUpOnlyItsGuessers) {
  testing::internal::CaptureStderr();
  // Each address appears once, so it is new when it guesses and gets 401 even if its network is
  // already being held. These answers therefore do not show at which guess the network limit is
  // reached.
  for (int i = 1; i <= 30; ++i) {
    EXPECT_EQ(post(venueBody("harbour"), "Bearer guess", fmt::format("192.0.2.{}", i)).status, 401);
  }
  // This address has a single wrong token, far below the ten that shut out an address by itself,
  // so the 429 comes from the count for its network.
  EXPECT_EQ(post(venueBody("harbour"), "Bearer s3cret", "192.0.2.1").status, 429);
  EXPECT_EQ(post(venueBody("harbour"), "Bearer s3cret", "192.0.2.200").status, 201);
  // Uses another name because "harbour" is pending by now and would be answered with 409.
  EXPECT_EQ(post(venueBody("mill"), "Bearer s3cret", "198.51.100.1").status, 201);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" refusing the failing sources of 192.0.2.0/24 for a while: too many invalid "
                     "API tokens from that network\n"),
            std::string::npos)
      << log;
}

// Each network holds only so many pending requests; a request past the pending time expires,
// at the next registration or sweep, and no longer counts.
TEST_F(ApiTest, PendingRequestsPerNetworkAndTheirExpiry) {
  // The router in use came from the old server, so it has to be taken again after the swap;
  // otherwise requests would not go through the server with these options. The lifetime is in
  // seconds, here seven days.
  server_ =
      std::make_unique<Server>(mesh_path_, requests_path_, "s3cret", false,
                               ServerOptions{.pending_ttl = 7 * 86400, .pending_per_network = 3});
  router_ = server_->Handler();
  // A new number for every call keeps the names apart, so no request is refused as a duplicate and
  // a 429 can only come from a limit.
  const auto brimlet = [](int id) {
    return fmt::format(R"({{"peer_type":"brimlet","name":"{}","public_key":"{}"}})", id, kKey);
  };
  const struct {
    const char* from;
    int status;
  } cases[] = {
      {"192.0.2.1", 201},       {"192.0.2.2", 201},          {"192.0.2.3", 201},
      {"192.0.2.4", 429},       {"192.0.3.1", 201},          {"2001:db8:1:2::1", 201},
      {"2001:db8:1:2::2", 201}, {"2001:db8:1:2:ff::3", 201}, {"2001:db8:1:2::ffff", 429},
      {"2001:db8:1:3::1", 201},
  };
  int id = 0;
  for (const auto& c : cases) {
    Response r = post(brimlet(++id), "Bearer s3cret", c.from);
    EXPECT_EQ(r.status, c.status) << c.from << r.body;
    if (c.status == 429) {
      EXPECT_EQ(r.body, error("too many pending requests from your network"));
    }
  }
  auto store = requests::Load(requests_path_);
  // Ten were sent and two refused, and a refused one leaves no entry. The rest stand in order of
  // arrival.
  ASSERT_EQ(store->requests.size(), 8u);
  EXPECT_EQ(store->requests[0].source_address, "192.0.2.1");
  EXPECT_EQ(store->requests[7].source_address, "2001:db8:1:3::1");

  // The first one has waited eight days: it expires and makes room for one more.
  store->requests[0].created_at.unix -= 8 * 86400;
  ASSERT_TRUE(store->Save().has_value());
  testing::internal::CaptureStderr();
  EXPECT_EQ(post(brimlet(++id), "Bearer s3cret", "192.0.2.9").status, 201);
  EXPECT_EQ(post(brimlet(++id), "Bearer s3cret", "192.0.2.10").status, 429);
  store = requests::Load(requests_path_);
  // An expired request stays in the file as a resolved one, with the time it was resolved.
  EXPECT_EQ(store->requests[0].status, "expired");
  EXPECT_FALSE(store->requests[0].resolved_at.IsZero());
  EXPECT_EQ(store->requests[1].status, "pending");

  // The sweep expires without a registration, and saves only when something expired.
  store->requests[1].created_at.unix -= 8 * 86400;
  ASSERT_TRUE(store->Save().has_value());
  server_->ExpirePending();
  // The first sweep has already expired the aged request, so the second finds nothing to do and
  // must leave the content as it is.
  const std::string swept = read(requests_path_);
  server_->ExpirePending();
  EXPECT_EQ(read(requests_path_), swept);
  EXPECT_EQ(requests::Load(requests_path_)->requests[1].status, "expired");
  const std::string log = testing::internal::GetCapturedStderr();
  // One line from the registration that expired a request and one from the first sweep; the idle
  // second sweep adds none.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find(" expired 1 pending request older than 7d\n"), std::string::npos) << log;
}

// The server keeps the store between registrations; any change another writer makes to the
// file is still seen, even one of the same size made in place within the same clock tick.
TEST_F(ApiTest, RegistrationsSeeEveryOutsideChange) {
  registerVenue("harbour");
  std::string text = read(requests_path_);
  const size_t at = text.find("name: harbour");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 13 characters long, so the file keeps its size.
  text.replace(at, 13, "name: harbout");
  // Opening for both reading and writing overwrites in place without emptying the file first. The
  // temporary stream is closed at the end of the statement, so the change is on disk before the
  // next registration.
  std::ofstream(requests_path_, std::ios::in | std::ios::out) << text;
  // If the server worked from its kept copy, saving "mill" would write the old name back over the
  // change.
  registerVenue("mill");
  auto store = requests::Load(requests_path_);
  ASSERT_EQ(store->requests.size(), 2u);
  EXPECT_EQ(store->requests[0].name, "harbout");
  EXPECT_EQ(store->requests[1].name, "mill");

  // A request resolved on the command line is no longer a pending duplicate.
  EXPECT_EQ(post(venueBody("mill")).status, 409);
  // The duplicate just refused added nothing to the file, so the copy loaded before it is still
  // current and can be saved.
  ASSERT_TRUE(store->Approve(store->requests[1].id).has_value());
  ASSERT_TRUE(store->Save().has_value());
  EXPECT_EQ(post(venueBody("mill")).status, 201);
  // A request deleted on the command line stays deleted.
  store = requests::Load(requests_path_);
  // The renamed request, the approved "mill" and the new pending "mill".
  ASSERT_EQ(store->requests.size(), 3u);
  ASSERT_TRUE(store->Delete(store->requests[0].id).has_value());
  ASSERT_TRUE(store->Save().has_value());
  registerVenue("quay");
  store = requests::Load(requests_path_);
  ASSERT_EQ(store->requests.size(), 3u);
  EXPECT_EQ(store->requests[0].name, "mill");
  EXPECT_EQ(store->requests[0].status, "approved");
  EXPECT_EQ(store->requests[1].name, "mill");
  EXPECT_EQ(store->requests[2].name, "quay");

  // A store removed between registrations starts afresh.
  fs::remove(requests_path_);
  // A single entry afterwards shows that the server does not bring its kept requests back.
  registerVenue("pier");
  EXPECT_EQ(requests::Load(requests_path_)->requests.size(), 1u);
}

TEST_F(ApiTest, StatusAndConfigFollowTheRequest) {
  const std::string token = registerVenue("harbour");
  const std::string status = "/api/v1/register/" + token + "/status";
  const std::string config = "/api/v1/register/" + token + "/config";

  // The path token is the only credential: a wrong Authorization header changes nothing.
  Response pending = call("GET", status, {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "{\"status\":\"pending\"}\n");
  Response refused = call("GET", config);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, error("request is pending, not approved"));

  // Tokens are lower-case hex and are matched exactly. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Wrong case, 63 characters, and the right form but unknown. All three get the same 404 and
  // text, so the answer does not tell a malformed token from an unknown one.
  for (const std::string& wrong : {upper, token.substr(1), std::string(64, '0')}) {
    for (const char* what : {"/status", "/config"}) {
      Response r = call("GET", "/api/v1/register/" + wrong + what);
      EXPECT_EQ(r.status, 404) << wrong;
      EXPECT_EQ(r.body, error("request not found"));
    }
  }

  // Approve as the command line does: the member joins the inventory, the request is marked.
  mesh::Mesh m = loadMesh();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(m.AddVenue(fmt::format("v{}", i), "", "omada", ""));
  auto venue = m.AddVenue("harbour", "Harbour", "omada", "");
  (*venue)->public_key = kKey;
  // The inventory is saved before the request is marked, because an approved request whose member
  // is not there is reported as removed, as the end of this test shows.
  ASSERT_TRUE(m.Save().has_value());
  auto store = requests::Load(requests_path_);
  ASSERT_TRUE(store->Approve(store->requests[0].id).has_value());
  ASSERT_TRUE(store->Save().has_value());

  Response approved = call("GET", status);
  EXPECT_EQ(approved.body, "{\"status\":\"approved\",\"address\":\"10.10.5.1/32\"}\n");
  Response conf = call("GET", config);
  EXPECT_EQ(conf.status, 200);
  EXPECT_EQ(header(conf, "Content-Type"), "text/plain");
  // The download must equal what the generator makes from the inventory as it is stored now.
  EXPECT_EQ(conf.body, *config::GenerateVenue(loadMesh(), "harbour"));

  // A disabled member is told so, with the address it keeps; enabled again, it gets its
  // configuration as before.
  m = loadMesh();
  ASSERT_TRUE(m.SetVenueDisabled("harbour", true).has_value());
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_EQ(call("GET", status).body, "{\"status\":\"disabled\",\"address\":\"10.10.5.1/32\"}\n");
  Response disabled = call("GET", config);
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(disabled.body, error(R"(venue \"harbour\" is disabled)"));
  ASSERT_TRUE(m.SetVenueDisabled("harbour", false).has_value());
  ASSERT_TRUE(m.Save().has_value());
  // Status and configuration are compared with the answers from before the member was disabled, so
  // nothing about it may have changed on the way.
  EXPECT_EQ(call("GET", status).body, approved.body);
  EXPECT_EQ(call("GET", config).body, conf.body);

  // The member removed from the inventory since approval; the hub without an endpoint is the
  // one fault of the server's own.
  ASSERT_TRUE(m.RemoveVenue("harbour").has_value());
  ASSERT_TRUE(m.Save().has_value());
  EXPECT_EQ(call("GET", status).body, "{\"status\":\"removed\"}\n");
  Response gone = call("GET", config);
  // 410 and not 404, because the token is still known and only the member has gone.
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, error(R"(venue \"harbour\" is no longer in the inventory)"));

  // Without the request file every token is unknown.
  fs::remove(requests_path_);
  // A missing request file counts as an empty one and gives 404; a file that is there but cannot
  // be parsed gives 500, as BrokenFilesAreNeverOverwritten checks.
  EXPECT_EQ(call("GET", status).status, 404);
  EXPECT_EQ(call("GET", config).status, 404);
}

TEST_F(ApiTest, DeniedRequestAndUnknownPeerType) {
  const std::string token = registerVenue("harbour");
  auto store = requests::Load(requests_path_);
  store->requests[0].status = "denied";
  // The copy carries the same token as the original. From here on two entries match it, and the
  // changes made to the first one below must be what the answers show.
  store->requests.push_back(store->requests[0]);
  ASSERT_TRUE(store->Save().has_value());
  EXPECT_EQ(call("GET", "/api/v1/register/" + token + "/config").body,
            error("request is denied, not approved"));

  store->requests[0].status = "approved";
  // Registration refuses this type, so it can only be put in the store directly. Status then
  // leaves the address out, while the configuration, which cannot be made without a known type, is
  // the server's error.
  store->requests[0].peer_type = "router";
  ASSERT_TRUE(store->Save().has_value());
  EXPECT_EQ(call("GET", "/api/v1/register/" + token + "/status").body,
            "{\"status\":\"approved\"}\n");
  Response r = call("GET", "/api/v1/register/" + token + "/config");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error("unknown peer type"));
}

TEST(MemberLookupTest, EveryKindByItsName) {
  mesh::Mesh m;
  ASSERT_TRUE(m.AddQuennet("55"));
  ASSERT_TRUE(m.AddBrimlet("7"));
  EXPECT_EQ(findPeerAddress(m, "quennet", "55"), "10.10.55.1/32");
  EXPECT_EQ(findPeerAddress(m, "brimlet", "7"), "10.10.100.7/32");
  // An empty string stands for both a name that this kind does not have and a kind that does not
  // exist.
  EXPECT_EQ(findPeerAddress(m, "venue", "7"), "");
  EXPECT_EQ(findPeerAddress(m, "router", "7"), "");
  // The quotes are plain in the message itself; the backslashes seen in the other tests appear
  // only once it is put into a JSON body.
  EXPECT_EQ(checkMeshDuplicate(m, "brimlet", "7").error().Message(),
            "brimlet \"7\" already exists in mesh");
  EXPECT_TRUE(checkMeshDuplicate(m, "quennet", "7"));
}

TEST_F(ApiTest, BrokenFilesAreNeverOverwritten) {
  // Registered while the file is still good, so the token is a real one and the 500s below come
  // from the file.
  const std::string token = registerVenue("harbour");
  const std::string broken = "requests: [\n  - {id: x\n";
  std::ofstream(requests_path_) << broken;
  // All three calls are made while the list is built, before the first check in the loop runs.
  for (Response r : {post(venueBody("mill")), call("GET", "/api/v1/register/" + token + "/status"),
                     call("GET", "/api/v1/register/" + token + "/config")}) {
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, error("internal error"));
  }
  EXPECT_EQ(read(requests_path_), broken);

  // Now both files are broken. The registration must fail as before and still leave the request
  // file alone.
  std::ofstream(mesh_path_) << "hub: [\n";
  Response r = post(venueBody("mill"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(read(requests_path_), broken);
}

}  // namespace
}  // namespace corvane::api
