// Tests of the command layer's loads: the inventory lock around a change, and what the operator
// is told of an inventory that is missing or has no hub.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/root.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary folder, so the lock file beside the inventory is not shared
// between tests. The inventory itself is not created.
class InventoryTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-cli-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/mesh.yaml";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(InventoryTest, MissingInventoryGivesTheLoadErrorWithAHintAndLeavesNoLockFile) {
  auto m = LoadLocked(path_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "reading mesh file: open " + path_ +
                                     ": No such file or directory (run 'corvane hub init' to "
                                     "create it, or give the inventory's path with --mesh or "
                                     "CORVANE_MESH)");
  EXPECT_EQ(m.error().Errno(), ENOENT);
  EXPECT_FALSE(fs::exists(dir_ + "/.corvane.lock"));
  auto deeper = LoadLocked(dir_ + "/none/mesh.yaml");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().Errno(), ENOENT);
}

// A blank file is one that hub init fills; any other, which hub init refuses, is told apart.
TEST_F(InventoryTest, AnInventoryWithoutAHubIsRefused) {
  const std::string put_back =
      " has no hub: put its hub section back, or move the file away and run corvane hub init";
  const std::pair<const char*, std::string> cases[] = {
      {"", " has no hub: run corvane hub init"},
      {" \n\n", " has no hub: run corvane hub init"},
      {"venues: []\n", put_back},
      {"other: tool\n", put_back},
  };
  for (const auto& [text, want] : cases) {
    { std::ofstream(path_) << text; }
    EXPECT_EQ(BlankInventory(path_), want == cases[0].second) << text;
    for (auto error : {LoadMesh(path_).error(), LoadLocked(path_).error()}) {
      EXPECT_EQ(error.Message(), path_ + want) << text;
    }
  }
  EXPECT_FALSE(BlankInventory(dir_ + "/none.yaml"));
}

// A second updater waits until the first has saved, and then sees its change.
TEST_F(InventoryTest, SecondUpdaterWaitsAndSeesTheFirstOnesChange) {
  mesh::Mesh empty;
  empty.hub.address = "10.10.0.1/24";
  ASSERT_TRUE(empty.SaveTo(path_));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    auto second = LoadLocked(path_);
    _exit(second && second->mesh.venues.size() == 1 ? 0 : 1);
  }
  auto first = LoadLocked(path_);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(first->mesh.AddVenue("v", "", "omada", ""));
  ASSERT_TRUE(first->mesh.Save());
  first = base::Fail("released");  // drops the lock
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(go[0]);
  close(go[1]);
}

}  // namespace
}  // namespace corvane::cli
