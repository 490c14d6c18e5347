// Tests of the standby record beside the inventory: its file, and the refusal to take over with
// an inventory older than the one this host last applied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "wireguard/standby.h"

namespace corvane::wireguard {
namespace {

namespace fs = std::filesystem;

class StandbyTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("wg-standby-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    mesh_ = (dir_ / "mesh.yaml").string();
    std::ofstream(mesh_) << "hub: {}\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sets the inventory's modification time, as rsync -t carries it from the other host.
  void Touch(int64_t unix, long nanos) {
    const timespec times[2] = {{unix, nanos}, {unix, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, mesh_.c_str(), times, 0), 0);
  }

  fs::path dir_;
  std::string mesh_;
};

TEST_F(StandbyTest, NoRecordMeansNoPairAndARecordReadsBack) {
  auto none = LoadStandby(mesh_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  // An apply on a host of no pair leaves it so.
  ASSERT_TRUE(NoteApply(mesh_, base::Now()));
  EXPECT_FALSE(fs::exists(StandbyPath(mesh_)));

  const StandbyState state{.role = kFault,
                           .since = base::InLocalZone(1798750000, 5),
                           .applied = base::InLocalZone(1798740000, 123456789),
                           .reason = "writing config: x",
                           .takeover_failed = true};
  ASSERT_TRUE(SaveStandby(mesh_, state));
  EXPECT_EQ(StandbyPath(mesh_), (dir_ / ".corvane.standby").string());
  struct stat st {};
  ASSERT_EQ(::stat(StandbyPath(mesh_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  auto back = LoadStandby(mesh_);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->role, kFault);
  EXPECT_EQ((*back)->since, state.since);
  EXPECT_EQ((*back)->applied, state.applied);
  EXPECT_EQ((*back)->reason, state.reason);
  EXPECT_TRUE((*back)->takeover_failed);

  std::ofstream(StandbyPath(mesh_)) << "role: master\nsince: 2027-01-02T10:00:00Z\n";
  auto odd = LoadStandby(mesh_);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "reading standby state: unknown role \"master\"");
}

TEST_F(StandbyTest, TakeoverIsRefusedOnlyForAnInventoryOlderThanTheLastApply) {
  StandbyState state{.role = kBackup};
  Touch(1798740000, 500);
  // Never applied here: any inventory will do.
  EXPECT_TRUE(CheckNotOlder(mesh_, state));

  ASSERT_TRUE(SaveStandby(mesh_, state));
  ASSERT_TRUE(NoteApply(mesh_, *base::ModificationTime(mesh_)));
  state = **LoadStandby(mesh_);
  EXPECT_EQ(state.applied.unix, 1798740000);
  EXPECT_EQ(state.applied.nanos, 500);
  EXPECT_TRUE(CheckNotOlder(mesh_, state));  // the same inventory
  Touch(1798740001, 0);
  EXPECT_TRUE(CheckNotOlder(mesh_, state));  // a newer one

  // Older by a nanosecond: a copy that went back in time.
  const std::string before = "hub: {}\n";
  Touch(1798740000, 499);
  auto refused = CheckNotOlder(mesh_, state);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("refusing to take over: mesh.yaml (modified "))
      << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().ends_with(
      "is older than this host's last apply (of mesh.yaml modified " +
      base::FormatRFC3339(state.applied) + "); the files are kept as they are"));
  // Kept as they are: nothing was written.
  EXPECT_EQ(*base::ReadFile(mesh_), before);
  EXPECT_EQ(base::ModificationTime(mesh_)->nanos, 499);

  fs::remove(mesh_);
  auto missing = CheckNotOlder(mesh_, state);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "stat " + mesh_ + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::wireguard
