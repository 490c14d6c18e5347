// Tests of whole-file reading, directory creation, atomic replacement and the file lock.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"

namespace corvane::base {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory under /tmp, removed with its content afterwards, and runs the
// file helpers against real files, modes, owners, links and pipes in it. The tests set up a state
// on disk, call a helper, and check the returned value or error as well as what is then on disk.
// Umask, user and resource limits belong to the whole process, so a test either restores them or
// changes them in a forked child. Some checks run only as root and others only without it, so no
// single run covers everything.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // would fail a comparison.
    return st.st_mode & 07777;
  }
  // Entries of the scratch directory, to see that no temporary file is left behind.
  size_t entries() const {
    // Counts direct children only, names with a leading dot included, which is how the hidden
    // temporaries of a save would show.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  std::string dir_;
};

TEST_F(FilesTest, ReadFileWholeAndLimited) {
  ASSERT_TRUE(WriteFileAtomic(path("f"), "hello world", {}));
  EXPECT_EQ(ReadFile(path("f")).value(), "hello world");
  // A limit cuts the result short without an error: 5 of the 11 bytes come back.
  EXPECT_EQ(ReadFile(path("f"), 5).value(), "hello");
  auto missing = ReadFile(path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + path("none") + ": No such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  // A directory can be opened for reading, and only the read fails, hence "read" and not "open" in
  // the message.
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": Is a directory");
}

TEST_F(FilesTest, ReadFileOfAnySizeAndOfUnknownSize) {
  // A regular file is read into room for its size; a pipe's size is unknown and its content
  // grows the string as it comes.
  std::string big(300000, 'x');
  // Every seventh byte gets a letter that depends on its index ('a' at 0, 'h' at 7, 'o' at 14), so
  // a chunk that is lost or out of place changes the text.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFileAtomic(path("big"), big, {}));
  EXPECT_EQ(ReadFile(path("big")).value(), big);
  // The limit is tried at the exact size and one byte above it, where an off-by-one would drop the
  // last byte or report a short read.
  EXPECT_EQ(ReadFile(path("big"), big.size()).value(), big);
  EXPECT_EQ(ReadFile(path("big"), big.size() + 1).value(), big);
  EXPECT_EQ(ReadFile(path("big"), 70000).value(), big.substr(0, 70000));
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  // The writer needs its own thread: opening a FIFO for writing blocks until a reader opens it,
  // and 300000 bytes are more than a pipe holds by default.
  std::thread writer([&] {
    int fd = ::open(path("pipe").c_str(), O_WRONLY);
    for (size_t at = 0; fd >= 0 && at < big.size();) {
      // A write may take fewer bytes than offered, so the position advances by what was taken.
      ssize_t n = ::write(fd, big.data() + at, std::min<size_t>(4096, big.size() - at));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  auto piped = ReadFile(path("pipe"));
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(piped) << piped.error().Message();
  EXPECT_EQ(*piped, big);
}

TEST_F(FilesTest, MkdirAll) {
  // A fixed umask keeps the expected modes independent of the environment. It is process-wide, so
  // the old one is put back at the end.
  mode_t old = umask(022);
  EXPECT_TRUE(MkdirAll(path("a/b/c"), 0700));
  EXPECT_EQ(modeOf(path("a")), 0700u);
  EXPECT_EQ(modeOf(path("a/b/c")), 0700u);
  EXPECT_TRUE(MkdirAll(path("a/b"), 0755));
  EXPECT_EQ(modeOf(path("a/b")), 0700u);  // existing: unchanged
  ASSERT_TRUE(WriteFileAtomic(path("file"), "x", {}));
  // The error names the component that is in the way, not the full path that was asked for.
  auto s = MkdirAll(path("file/sub"), 0755);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "mkdir " + path("file") + ": Not a directory");
  umask(old);
}

// What MkdirAll made is listed, and taken away again where it is still empty.
TEST_F(FilesTest, TheDirectoriesMadeAreListedAndRemovedWhileEmpty) {
  ASSERT_TRUE(MkdirAll(path("a"), 0755));
  std::vector<std::string> made;
  ASSERT_TRUE(MkdirAll(path("a/b/c/d"), 0755, &made));
  // Parents come before children, and "a" is absent because it existed already.
  EXPECT_EQ(made, (std::vector<std::string>{path("a/b"), path("a/b/c"), path("a/b/c/d")}));
  ASSERT_TRUE(WriteFileAtomic(path("a/b/kept"), "x", {}));
  // "a/b/c" can go only once "a/b/c/d" is gone, so the list has to be worked from its end. "a/b"
  // stays because of the file in it.
  RemoveEmptyDirectories(made);
  EXPECT_FALSE(Exists(path("a/b/c")));
  EXPECT_TRUE(Exists(path("a/b/kept")));
  // Those made before a failure are listed too.
  made.clear();
  // A name of 300 bytes is over the usual limit of 255, so the last mkdir fails after "x" and
  // "x/y" have been made.
  ASSERT_FALSE(MkdirAll(path("x/y/" + std::string(300, 'z')), 0755, &made));
  EXPECT_EQ(made, (std::vector<std::string>{path("x"), path("x/y")}));
  RemoveEmptyDirectories(made);
  EXPECT_FALSE(Exists(path("x")));
}

TEST_F(FilesTest, NewFileGetsCreateModeLessUmask) {
  // 0644 less 027 gives 0640, while 0600 has no bits that this umask takes away.
  mode_t old = umask(027);
  ASSERT_TRUE(WriteFileAtomic(path("m"), "x", {.create_mode = 0644}));
  EXPECT_EQ(modeOf(path("m")), 0640u);
  ASSERT_TRUE(WriteFileAtomic(path("k"), "x", {.create_mode = 0600}));
  EXPECT_EQ(modeOf(path("k")), 0600u);
  umask(old);
  EXPECT_EQ(entries(), 2u);
}

TEST_F(FilesTest, ExistingFileKeepsModeAndOwner) {
  ASSERT_TRUE(WriteFileAtomic(path("m"), "old", {}));
  // 0604 is a mode that neither the defaults nor the 0600 asked for below would produce, so
  // finding it again proves it was carried over.
  ASSERT_EQ(::chmod(path("m").c_str(), 0604), 0);
  // Only root may give a file away, so ownership is checked in a root run only.
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(path("m").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(WriteFileAtomic(path("m"), "new", {.create_mode = 0600}));
  EXPECT_EQ(ReadFile(path("m")).value(), "new");
  EXPECT_EQ(modeOf(path("m")), 0604u);
  if (geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(path("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(entries(), 1u);
}

// An owner-only save over a file others may read: the new content is never readable by them,
// not even for a moment. The kernel reports each change of a file's bits (IN_ATTRIB); none may
// come after the new file is in place (IN_MOVED_TO), when anyone could already have opened it.
TEST_F(FilesTest, OwnerOnlySaveIsNarrowedBeforeItIsInPlace) {
  // The old file and its mode are set up before the watch starts, so their events do not enter the
  // counts.
  ASSERT_TRUE(WriteFileAtomic(path("requests.yaml"), "old", {}));
  ASSERT_EQ(::chmod(path("requests.yaml").c_str(), 0644), 0);
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // further events.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_ATTRIB | IN_MOVED_TO), 0);
  ASSERT_TRUE(WriteOwnerOnly(path("requests.yaml"), "secret", "writing requests file"));
  std::vector<std::pair<uint32_t, std::string>> events;
  // The buffer is read as inotify_event structures and needs their alignment.
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      // The mask can carry further flags, which would spoil the comparisons below. A length of
      // zero means that the event has no name.
      events.emplace_back(e->mask & (IN_ATTRIB | IN_MOVED_TO), e->len > 0 ? e->name : "");
      // Events vary in size: the fixed part is followed by len bytes of name, padding included.
      p += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  // The rename splits the list: changes of mode before it concern the temporary file, those after
  // it a file already in place.
  const auto moved =
      std::ranges::find(events, std::pair<uint32_t, std::string>{IN_MOVED_TO, "requests.yaml"});
  ASSERT_NE(moved, events.end());
  auto attrib = [](const auto& e) { return e.first == IN_ATTRIB; };
  EXPECT_EQ(std::count_if(events.begin(), moved, attrib), 1);  // the temporary file's
  EXPECT_EQ(std::count_if(std::next(moved), events.end(), attrib), 0)
      << "narrowed after the rename";
  EXPECT_EQ(modeOf(path("requests.yaml")), 0600u);
  EXPECT_EQ(ReadFile(path("requests.yaml")).value(), "secret");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, SymlinkTargetIsReplacedAndLinkKept) {
  ASSERT_TRUE(WriteFileAtomic(path("real"), "old", {}));
  // The relative target is resolved from the link's own directory, not from the working directory.
  ASSERT_EQ(::symlink("real", path("link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(path("link"), "new", {}));
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(ReadFile(path("real")).value(), "new");
}

// In a private directory nothing is reached through a link, nor in a directory that others may
// change, nor of another user; each refusal names the path and what to do, and writes nothing.
TEST_F(FilesTest, APrivateDirectoryIsReadAndWrittenOnlyAsItsOwnersOwn) {
  // Lies beside the scratch directory, so TearDown does not reach it and the test removes it
  // itself.
  const std::string outside = dir_ + "-outside";
  ASSERT_TRUE(WriteFileAtomic(outside, "unrelated", {.create_mode = 0600}));
  ASSERT_EQ(::symlink(outside.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + ".new").c_str(), path("dangling").c_str()), 0);
  const WriteOptions priv{.create_mode = 0600, .place = Place::kPrivateDir};
  const std::string link_refusal = path("link") +
                                   " is a symbolic link, which corvane does not follow there: put "
                                   "the file itself in its place";
  EXPECT_EQ(ReadFile(path("link"), 100, Place::kPrivateDir).error().Message(), link_refusal);
  EXPECT_EQ(WriteFileAtomic(path("link"), "x", priv).error().Message(), link_refusal);
  // Creating through a dangling link would make its target, so the absence of the ".new" file is
  // checked below as well as the refusals.
  EXPECT_FALSE(WriteFileAtomic(path("dangling"), "x", priv));
  EXPECT_FALSE(FileLock::Acquire(path("dangling")));
  EXPECT_EQ(ReadFile(outside).value(), "unrelated");
  EXPECT_FALSE(fs::exists(outside + ".new"));
  // Links are followed elsewhere, as before.
  EXPECT_EQ(ReadFile(path("link")).value(), "unrelated");
  // A FIFO would hold every open until someone opened its other end.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const std::string fifo_refusal = path("fifo") +
                                   " is not a regular file, which corvane does not open there: "
                                   "put the file itself in its place";
  EXPECT_EQ(ReadFile(path("fifo"), 100, Place::kPrivateDir).error().Message(), fifo_refusal);
  EXPECT_EQ(FileLock::Acquire(path("fifo")).error().Message(), fifo_refusal);
  EXPECT_EQ(WriteFileAtomic(path("fifo"), "x", priv).error().Message(), fifo_refusal);
  ASSERT_EQ(::unlink(path("fifo").c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(path("mine"), "ok", priv));
  EXPECT_EQ(ReadFile(path("mine"), 100, Place::kPrivateDir).value(), "ok");
  // A missing file reads as empty here, yet the directory is still checked first: the same call is
  // refused in the loop below.
  EXPECT_EQ(ReadFileOrEmpty(path("none"), Place::kPrivateDir).value(), "");
  // Write permission for the group, for others, and for all with the sticky bit as on /tmp: each
  // is enough for a refusal, the sticky bit does not excuse it.
  for (mode_t mode : {0770, 0707, 01777}) {
    ASSERT_EQ(::chmod(dir_.c_str(), mode), 0);
    const std::string refusal = fmt::format(
        "directory {} may be changed by other users (mode {:04o}), who could swap its files: "
        "make it its owner's alone (chmod go-w {})",
        dir_, mode, dir_);
    EXPECT_EQ(ReadFile(path("mine"), 100, Place::kPrivateDir).error().Message(), refusal);
    EXPECT_EQ(ReadFileOrEmpty(path("none"), Place::kPrivateDir).error().Message(), refusal);
    EXPECT_EQ(WriteFileAtomic(path("mine"), "new", priv).error().Message(), refusal);
    EXPECT_EQ(FileLock::Acquire(path(".lock")).error().Message(), refusal);
  }
  // Others may read and list the directory again but not change it, which is no ground for
  // refusal.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_EQ(ReadFile(path("mine")).value(), "ok");
  EXPECT_FALSE(fs::exists(path(".lock")));
  if (geteuid() == 0) {
    ASSERT_EQ(::chown(path("mine").c_str(), 65534, 65534), 0);
    const std::string theirs = path("mine") +
                               " belongs to uid 65534, not to uid 0 that runs corvane: run "
                               "corvane as its owner, or take the file over (chown 0 " +
                               path("mine") + ")";
    // Root could read this file whatever its mode, so the refusal comes from comparing owners and
    // not from the kernel.
    EXPECT_EQ(ReadFile(path("mine"), 100, Place::kPrivateDir).error().Message(), theirs);
    EXPECT_EQ(WriteFileAtomic(path("mine"), "new", priv).error().Message(), theirs);
    EXPECT_EQ(ReadFile(path("mine")).value(), "ok");
    // A directory of another user: its owner could remove the lock while it is held.
    ASSERT_EQ(::chown(path("mine").c_str(), 0, 0), 0);
    // The file went back to root just before, so the directory's owner is the only thing left to
    // object to.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    const std::string foreign = fmt::format(
        "directory {} belongs to uid 65534, who could swap its files: run corvane as its owner, "
        "or give it to uid 0 that runs corvane (chown 0 {})",
        dir_, dir_);
    EXPECT_EQ(ReadFile(path("mine"), 100, Place::kPrivateDir).error().Message(), foreign);
    EXPECT_EQ(WriteFileAtomic(path("mine"), "new", priv).error().Message(), foreign);
    EXPECT_EQ(FileLock::Acquire(path(".lock")).error().Message(), foreign);
    EXPECT_EQ(CheckPrivateDir(dir_).error().Message(), foreign);
    EXPECT_FALSE(fs::exists(path(".lock")));
    ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
    EXPECT_EQ(ReadFile(path("mine"), 100, Place::kPrivateDir).value(), "ok");
  }
  fs::remove(outside);
}

// The lock file is the owner's alone, opened for writing: no one else can open it to hold it.
TEST_F(FilesTest, TheLockFileIsTheOwnersAlone) {
  {
    // The inner scope releases this lock before the file is locked again below.
    auto lock = FileLock::Acquire(path(".lock"));
    ASSERT_TRUE(lock) << lock.error().Message();
  }
  EXPECT_EQ(modeOf(path(".lock")), 0600u);
  ASSERT_EQ(::chmod(path(".lock").c_str(), 0644), 0);  // as older versions made it
  // The lock is a temporary and is released at the end of the statement. Taking it must narrow the
  // mode of a file that already exists, not only of one it creates.
  ASSERT_TRUE(FileLock::Acquire(path(".lock")));
  EXPECT_EQ(modeOf(path(".lock")), 0600u);
}

// A save removes what saves killed before their rename left: temporary files of its own
// pattern, a minute old, whose writer is gone; nothing else.
TEST_F(FilesTest, ASaveRemovesTheStaleTemporariesOfKilledSaves) {
  // Makes a file and sets its times back by the given age. Each call is itself a save, so a stale
  // file made earlier may already be gone before the final save; only the listing at the end is
  // asserted.
  const auto make = [&](const std::string& name, int age_seconds) {
    ASSERT_TRUE(WriteFileAtomic(path(name), "x", {}));
    const struct timespec times[2] = {{time(nullptr) - age_seconds, 0},
                                      {time(nullptr) - age_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
  };
  // The name carries this process's id, so its writer counts as running. 999999999, used for the
  // dead writers, is above the highest process id Linux gives out.
  const std::string live = fmt::format(".mesh.yaml.tmp-{}-1-2", getpid());
  make(".mesh.yaml.tmp-999999999-1-2", 120);      // stale: removed
  make(".requests.yaml.tmp-999999999-3-4", 120);  // stale, of another file: removed
  make(".mesh.yaml.tmp-999999999-5-6", 10);       // too young
  make(live, 120);                                // its writer runs
  make(".mesh.yaml.tmp-x-1-2", 120);              // not the pattern
  make("mesh.yaml.tmp-999999999-1-2", 120);       // not the pattern
  ASSERT_TRUE(WriteFileAtomic(path("mesh.yaml"), "saved", {}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename());
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> kept = {".mesh.yaml.tmp-999999999-5-6", live, ".mesh.yaml.tmp-x-1-2",
                                   "mesh.yaml", "mesh.yaml.tmp-999999999-1-2"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(left, kept);
}

TEST_F(FilesTest, ExclusiveRefusesAnythingThere) {
  ASSERT_TRUE(WriteFileAtomic(path("key"), "one", {.create_mode = 0600, .exclusive = true}));
  auto again = WriteFileAtomic(path("key"), "two", {.create_mode = 0600, .exclusive = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Errno(), EEXIST);
  EXPECT_EQ(again.error().Message(), "open " + path("key") + ": File exists");
  EXPECT_EQ(ReadFile(path("key")).value(), "one");
  // A link that leads nowhere still occupies the name, so an exclusive write must refuse it and
  // not create the target.
  ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
  EXPECT_FALSE(WriteFileAtomic(path("dangling"), "x", {.exclusive = true}));
  EXPECT_EQ(entries(), 2u);
}

TEST_F(FilesTest, DirectoryAtThePathIsRefused) {
  ASSERT_EQ(::mkdir(path("d").c_str(), 0755), 0);
  auto s = WriteFileAtomic(path("d"), "x", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "open " + path("d") + ": Is a directory");
  // Only the directory itself remains, so the refusal left no temporary beside it.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(WriteFileAtomic(path("m"), "old content", {}));
  // In a child limited to 4-byte files, the write of the temporary file fails half-way.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without this the signal for exceeding the size limit would kill the child; ignored, the
    // write fails with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      4, 4
    };
    setrlimit(RLIMIT_FSIZE, &limit);
    auto s = WriteFileAtomic(path("m"), "new content that is longer", {});
    // _exit leaves without running TearDown, which would delete the directory the parent still has
    // to inspect. The exit status carries the verdict.
    _exit(!s && s.error().Errno() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path("m")).value(), "old content");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, UnprivilegedWriterOfAnotherUsersFileKeepsItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up two users";
  // mkdtemp makes the directory 0700, which would keep the child's user from reaching the file at
  // all.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileAtomic(path("shared"), "old", {}));
  // With mode 0664 the child may write as a member of the group, without being the owner.
  ASSERT_EQ(::chown(path("shared").c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(path("shared").c_str(), 0664), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first: once the user id is no longer root's, the process may not
    // switch group. Status 2 tells a failed setup from a failed write.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    _exit(WriteFileAtomic(path("shared"), "new", {}) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path("shared").c_str(), &st), 0);
  // A new file made by the child would belong to uid 65534, and the child could not hand it to
  // root. Owner 0 therefore shows that the existing file was written in place.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(ReadFile(path("shared")).value(), "new");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FilesTest, ReadOnlyFileIsNotReplacedBehindItsOwnersBack) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  ASSERT_TRUE(WriteFileAtomic(path("ro"), "old", {}));
  // The directory stays writable, so a rename over the file would succeed; the refusal has to come
  // from the file's own permissions.
  ASSERT_EQ(::chmod(path("ro").c_str(), 0444), 0);
  auto s = WriteFileAtomic(path("ro"), "new", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), EACCES);
}

TEST_F(FilesTest, LockExcludesASecondHolderUntilReleased) {
  const std::string lock_path = path(".lock");
  // The child is forked before the lock is taken: a forked child shares its parent's open lock
  // file, and with it the lock.
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    // Holds the child back until the parent has the lock; otherwise the child could win the race
    // and the test would prove nothing.
    if (read(go[0], &c, 1) != 1) _exit(2);
    auto mine = FileLock::Acquire(lock_path);
    c = mine ? 'y' : 'n';
    _exit(write(done[1], &c, 1) == 1 ? 0 : 1);
  }
  // With the parent's copy of the write end closed, a child that dies makes the read below return
  // 0 instead of hanging.
  close(done[1]);
  auto lock = FileLock::Acquire(lock_path);
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  // The child must still be waiting a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int flags = fcntl(done[0], F_GETFL);
  fcntl(done[0], F_SETFL, flags | O_NONBLOCK);
  char c = 0;
  // -1 means the pipe is empty and still open, so the child is waiting; 0 would mean it had
  // exited.
  EXPECT_EQ(read(done[0], &c, 1), -1);
  // Blocking again, so that the next read waits until the child has got the lock and answered.
  fcntl(done[0], F_SETFL, flags);
  *lock = FileLock();  // release
  ASSERT_EQ(read(done[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {go[0], go[1], done[0]}) close(fd);
}

TEST_F(FilesTest, ADirectoryIsItsOwnLock) {
  const std::string dir = path("state");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  auto lock = FileLock::AcquireDirectory(dir);
  ASSERT_TRUE(lock) << lock.error().Message();
  // A separate open has a lock state of its own, so flock conflicts with the held lock even within
  // one process.
  const int other = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // LOCK_NB turns the wait into an immediate failure, since this same thread would have to release
  // the lock.
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  *lock = FileLock();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  // The lock sits on the directory itself, so no lock file may appear in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace corvane::base
