// The record store that requests.yaml and invites.yaml share, on a store of its own: the file,
// the lookups, and the ids and tokens it hands out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "base/record_store.h"

namespace corvane::base {

// token holds the SHA-256 hex digest of the token handed to the caller, not that token itself.
struct Note {
  std::string id{};
  std::string token{};
  std::string text{};
};

namespace yaml {
template <>
struct Schema<Note> {
  // The order here is the order of the keys in the file. An empty text is left out, while id and
  // token have no such option.
  static constexpr Field<Note> fields[] = {Member<&Note::id>("id"), Member<&Note::token>("token"),
                                           Member<&Note::text>("text", Omit::kEmpty)};
};
}  // namespace yaml

namespace {

namespace fs = std::filesystem;

// The class passes itself to its base as a template argument, so the base can reach the records
// through kRecords and its wording through kNames without virtual calls.
class Notes : public RecordStore<Notes, Note> {
 public:
  std::vector<Note> notes;
  // A pointer to member is applied to whichever store is at hand, so it stays right when a store
  // is copied or moved, as a stored address of the vector would not.
  static constexpr std::vector<Note> Notes::*kRecords = &Notes::notes;
  // These words surface in what the tests compare: "note" in "note not found", "notes" in "parsing
  // notes file: ", the prefix in the ids and the file name in PathBeside.
  static constexpr RecordNames kNames{.key = "notes",
                                      .file = "notes",
                                      .record = "note",
                                      .id_prefix = "note-",
                                      .file_name = "notes.yaml"};

  // Files a note, handing back its token.
  Result<std::string> Add(std::string text) {
    Note n{.text = std::move(text)};
    // Issue fills in the id and the token digest and returns the clear token. The note is appended
    // only if that worked, so a failed draw leaves the vector as it was.
    auto token = Issue(n);
    if (token) notes.push_back(std::move(n));
    return token;
  }
};

class RecordStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Leftovers under a reused
    // id are removed first.
    dir_ = fs::temp_directory_path() / ("record-store-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // draw_id is shared by the whole process and one test replaces it. TearDown also runs after a
    // failed ASSERT, so the replacement does not reach the next test.
    detail::draw_id = kDraw;
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  // Each test gets a new fixture, so this is read before the test body can replace the function.
  decltype(detail::draw_id) const kDraw = detail::draw_id;
};

TEST_F(RecordStoreTest, FileRoundTripsOwnerOnlyAndNamesItsFailures) {
  const std::string p = path("deeper/notes.yaml");
  auto store = Notes::Load(p);
  ASSERT_TRUE(store) << store.error().Message();
  // Neither the file nor its directory exists yet: Load takes that as an empty store, and SaveText
  // later creates both.
  EXPECT_TRUE(store->notes.empty());
  EXPECT_EQ(store->Path(), p);
  ASSERT_TRUE(store->Add("first"));
  ASSERT_TRUE(store->Add(""));
  auto text = store->SaveText();
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, ReadFile(p).value());
  const std::vector<Note>& n = store->notes;
  // The second note was added with an empty text, so its entry ends after the token line.
  EXPECT_EQ(*text, "notes:\n    - id: " + n[0].id + "\n      token: " + n[0].token +
                       "\n      text: first\n    - id: " + n[1].id +
                       "\n      token: " + n[1].token + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask strips the file type from the mode. What remains is read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = Notes::Load(p);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->notes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again->notes[i].id, store->notes[i].id);
    EXPECT_EQ(again->notes[i].token, store->notes[i].token);
    EXPECT_EQ(again->notes[i].text, store->notes[i].text);
  }

  // The opened bracket is not closed, so the file can be read but not parsed. The directory
  // further down fails earlier, at reading, and gets the other prefix.
  ASSERT_TRUE(WriteFileAtomic(p, "notes: [\n", {}));
  auto bad = Notes::Load(p);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parsing notes file: ")) << bad.error().Message();
  fs::create_directories(path("dir.yaml"));
  auto unreadable = Notes::Load(path("dir.yaml"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Message().starts_with("reading notes file: "))
      << unreadable.error().Message();
}

TEST_F(RecordStoreTest, LookupsByIDAndByTokenKeepOnlyTheDigest) {
  auto store = Notes::Load(path("notes.yaml"));
  ASSERT_TRUE(store);
  auto first = store->Add("a");
  auto second = store->Add("b");
  ASSERT_TRUE(first && second);
  // The reference is taken after both calls to Add, because a push_back may move the records and
  // leave an earlier reference dangling.
  const Note& b = store->notes[1];
  // Five characters of "note-" and eight hex digits make 13; the search for other characters
  // therefore starts at index 5.
  EXPECT_EQ(b.id.size(), 13u);
  EXPECT_EQ(b.id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << b.id;
  EXPECT_EQ(second->size(), 64u);
  EXPECT_EQ(b.token, Sha256Hex(*second));
  EXPECT_NE(b.token, *second);

  auto by_id = store->GetByID(b.id);
  ASSERT_TRUE(by_id);
  // A lookup hands back a pointer into the store's own vector, not a copy, so it is good only
  // until the vector reallocates.
  EXPECT_EQ(*by_id, &store->notes[1]);
  auto by_token = store->GetByToken(*first);
  ASSERT_TRUE(by_token);
  EXPECT_EQ(*by_token, &store->notes[0]);

  // The id is quoted in the message, so its line feed shows as an escape. A failed token lookup
  // does not repeat the token.
  EXPECT_EQ(store->GetByID("note-x\n").error().Message(), "note \"note-x\\n\" not found");
  // A lookup compares digests, so a digest passed in as a token is hashed once more and matches
  // nothing. Reading the file does not give a usable token.
  EXPECT_EQ(store->GetByToken(b.token).error().Message(), "note not found");  // the digest itself
  EXPECT_EQ(store->GetByToken("").error().Message(), "note not found");
}

// An id drawn again is never handed out twice: the draw is repeated until the id is free.
TEST(RecordStorePathTest, TheFileLiesBesideTheInventoryWhateverItIsCalled) {
  EXPECT_EQ(Notes::PathBeside("/srv/net/site.yaml"), "/srv/net/notes.yaml");
  // The inventory's directory is cleaned before the store's file name is joined to it. For a bare
  // name the directory is ".", which vanishes from the result.
  EXPECT_EQ(Notes::PathBeside("/srv//net/./mesh.yaml"), "/srv/net/notes.yaml");
  EXPECT_EQ(Notes::PathBeside("mesh.yaml"), "notes.yaml");
  EXPECT_EQ(Notes::PathBeside("../mesh.yaml"), "../notes.yaml");
}

TEST_F(RecordStoreTest, AnIdAlreadyTakenIsDrawnAgain) {
  // A lambda without captures can use these because they are static. They are set anew on every
  // run, since statics outlive the test when it is repeated.
  static std::vector<std::string> draws;
  draws = {"0000000a", "0000000a", "0000000a", "0000000b"};
  static size_t drawn = 0;
  drawn = 0;
  detail::draw_id = []() -> Result<std::string> { return draws.at(drawn++); };
  auto store = Notes::Load(path("notes.yaml"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Add("a"));
  ASSERT_TRUE(store->Add("b"));
  // The first note takes draw one. The second finds draws two and three taken and gets draw four,
  // "0000000b". One more draw would make at() throw.
  EXPECT_EQ(drawn, 4u);
  EXPECT_EQ(store->notes[0].id, "note-0000000a");
  EXPECT_EQ(store->notes[1].id, "note-0000000b");

  // A failing draw is not repeated like a taken id: the error comes back with its context, and the
  // store keeps its two notes.
  detail::draw_id = []() -> Result<std::string> { return Fail("getrandom: no entropy"); };
  auto failed = store->Add("c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "generating note ID: getrandom: no entropy");
  EXPECT_EQ(store->notes.size(), 2u);
}

}  // namespace
}  // namespace corvane::base
