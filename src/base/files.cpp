// File helpers on the POSIX calls, reporting "op PATH: reason" with errno kept.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/path.h"

namespace corvane::base {
namespace {

// Closes a descriptor on scope exit unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(FdCloser&& other) noexcept : fd_(other.Release()) {}
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The name of a temporary file beside the file `name`, unique enough to be created with
// O_EXCL: ".NAME.tmp-PID-COUNTER-NANOSECONDS".
std::string tempName(const std::string& name) {
  static unsigned counter = 0;
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%ld", static_cast<int>(getpid()), ++counter,
                static_cast<long>(ts.tv_nsec));
  return "." + name + suffix;
}

// The process id in a name that tempName made, or 0 for any other name.
pid_t tempWriter(std::string_view name) {
  const size_t tmp = name.rfind(".tmp-");
  if (!name.starts_with('.') || tmp == std::string_view::npos || tmp < 2) return 0;
  std::string_view rest = name.substr(tmp + 5);
  pid_t pid = 0;
  for (int part = 0; part < 3; ++part) {
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || digits > 19) return 0;
    if (part == 0) {
      for (size_t i = 0; i < digits; ++i) pid = pid * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(digits);
    if (part < 2) {
      if (!rest.starts_with('-')) return 0;
      rest.remove_prefix(1);
    }
  }
  return rest.empty() ? pid : 0;
}

// Removes from the directory the temporary files of saves that were cut short (the writer
// killed between creating and renaming one): those of tempName's pattern that are regular files
// of ours, untouched for a minute, whose writer is gone. A temporary file of a save in progress
// is never that old.
void removeStaleTemporaries(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t writer = tempWriter(entry->d_name);
    if (writer <= 0) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || now - st.st_mtime < 60) {
      continue;
    }
    if (::kill(writer, 0) == 0 || errno == EPERM) continue;  // still running
    ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// Rewrites an existing file in place, with the bits `mode` when set (narrowed before anything
// is written). Used only when the replacement could not be given the old file's owner (an
// unprivileged writer of someone else's group-writable file): keeping the owner matters more
// there than the atomic rename.
Status rewriteInPlace(int dir_fd, const std::string& name, const std::string& target,
                      std::string_view data, std::optional<mode_t> mode) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + target, errno));
  FdCloser closer(fd);
  if (mode && ::fchmod(fd, *mode) != 0) return Fail(SystemError("chmod " + target, errno));
  if (::ftruncate(fd, 0) != 0) return Fail(SystemError("truncate " + target, errno));
  if (auto s = WriteAll(fd, data, target); !s) return s;
  if (::fsync(fd) != 0) return Fail(SystemError("sync " + target, errno));
  if (::close(closer.Release()) != 0) return Fail(SystemError("close " + target, errno));
  return {};
}

// Moves `from` to `to` within the directory; with `exclusive`, only when nothing is at `to`
// (EEXIST otherwise).
int renameFile(int dir_fd, const std::string& from, const std::string& to, bool exclusive) {
  if (!exclusive) return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str());
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just the same.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return -1;
  ::unlinkat(dir_fd, from.c_str(), 0);
  return 0;
}

// Refuses a directory (as fstat sees it) that anyone but the user running and root may change:
// one that group or others may write, or one of another user, who may write it, chmod it, or
// remove the lock file that another holds and so let two writers in at once.
Status refuseUnsafeDirectory(const struct stat& st, const std::string& dir) {
  if ((st.st_mode & 022) != 0) {
    return Fail(fmt::format(
        "directory {} may be changed by other users (mode {:04o}), who could swap its files: "
        "make it its owner's alone (chmod go-w {})",
        dir, st.st_mode & 07777, dir));
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Fail(fmt::format(
        "directory {} belongs to uid {}, who could swap its files: run corvane as its owner, or "
        "give it to uid {} that runs corvane (chown {} {})",
        dir, st.st_uid, ::geteuid(), ::geteuid(), dir));
  }
  return {};
}

// A file's directory, open (as a path only: it need not be readable), and its name there.
struct Located {
  FdCloser dir;
  std::string name;
};

// Opens the directory of `path`. For Place::kPrivateDir the directory must be its owner's
// alone. Failures name `path`, as opening the file itself would.
Result<Located> locate(const std::string& path, Place place) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Fail(SystemError("open " + path, EISDIR));
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  Located at{FdCloser(fd), name};
  if (place == Place::kPrivateDir) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(SystemError("stat " + dir, errno));
    if (auto s = refuseUnsafeDirectory(st, dir); !s) return Fail(s.error());
  }
  return at;
}

// Refuses, for Place::kPrivateDir, what is found at `path` (lstat's view) in place of a file of
// our own: a link, a FIFO or socket (whose open would wait for a peer that never comes), or a
// file of another user.
Status checkPrivate(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) {
    return Fail(fmt::format(
        "{} is a symbolic link, which corvane does not follow there: put the file itself in its "
        "place",
        path));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Fail(fmt::format(
        "{} is not a regular file, which corvane does not open there: put the file itself in its "
        "place",
        path));
  }
  if (st.st_uid != ::geteuid()) {
    return Fail(fmt::format(
        "{} belongs to uid {}, not to uid {} that runs corvane: run corvane as its owner, or "
        "take the file over (chown {} {})",
        path, st.st_uid, ::geteuid(), ::geteuid(), path));
  }
  return {};
}

// Opens the file at `path` with `flags` (and `mode` for a new one); for Place::kPrivateDir
// relative to its checked directory, without following a link, and only a file of our own.
Result<int> openIn(const std::string& path, Place place, int flags, mode_t mode = 0) {
  if (place == Place::kAnywhere) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return Fail(SystemError("open " + path, errno));
    return fd;
  }
  auto at = locate(path, place);
  if (!at) return Fail(at.error());
  // O_NONBLOCK: a FIFO in the file's place opens at once (or fails with ENXIO for writing)
  // instead of waiting for a writer, and is refused below; a regular file ignores it.
  int fd =
      ::openat(at->dir.Get(), at->name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0 && (errno == ELOOP || errno == ENXIO)) {
    const int err = errno;
    struct stat st {};
    if (::fstatat(at->dir.Get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto s = checkPrivate(st, path); !s) return Fail(s.error());
    }
    errno = err;
  }
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (auto s = checkPrivate(st, path); !s) return Fail(s.error());
  return closer.Release();
}

// What is left to read at `fd`, at most `limit` bytes; `path` names the file in errors.
Result<std::string> readAll(int fd, const std::string& path, size_t limit) {
  // The kernel copies straight into the string. A regular file gets room for its size and one
  // byte more, so that the read that finds its end needs no reallocation; anything else grows.
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size) + 1, limit));
  }
  while (out.size() < limit) {
    const size_t have = out.size();
    size_t room = out.capacity() - have;
    if (room == 0) room = std::max<size_t>(have, 65536);
    room = std::min(room, limit - have);
    ssize_t n = 0;
    int err = 0;
    out.resize_and_overwrite(have + room, [&](char* p, size_t) {
      n = ::read(fd, p + have, room);
      err = errno;
      return have + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0 && err == EINTR) continue;
    if (n < 0) return Fail(SystemError("read " + path, err));
    if (n == 0) break;
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t limit, Place place) {
  auto fd = openIn(path, place, O_RDONLY);
  if (!fd) return Fail(fd.error());
  FdCloser closer(*fd);
  return readAll(*fd, path, limit);
}

Result<std::string> ReadOwnerOnly(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(SystemError("open " + path, EINVAL));
  if (st.st_uid != ::geteuid()) {
    return Fail(fmt::format("{} belongs to uid {}, not to uid {} that reads it: chown it", path,
                            st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return Fail(fmt::format("{} is open to other users (mode {:04o}): chmod 600 {}", path,
                            st.st_mode & 07777, path));
  }
  return readAll(fd, path, limit);
}

Result<std::string> ReadFileOrEmpty(const std::string& path, Place place) {
  auto text = ReadFile(path, std::numeric_limits<size_t>::max(), place);
  if (!text && text.error().Errno() == ENOENT) return std::string();
  return text;
}

Status WriteOwnerOnly(const std::string& path, std::string_view data, std::string_view writing,
                      Place place) {
  if (auto s = MkdirAll(DirName(path), 0755); !s)
    return Fail(Wrap("creating directory", s.error()));
  if (auto s = WriteFileAtomic(path, data, {.create_mode = 0600, .mode = 0600, .place = place});
      !s) {
    return Fail(Wrap(writing, s.error()));
  }
  return {};
}

Status CheckPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return {};
  return refuseUnsafeDirectory(st, dir);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<Time> ModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError("stat " + path, errno));
  return InLocalZone(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(SystemError("remove " + path, errno));
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode, std::vector<std::string>* made) {
  const std::string clean = CleanPath(path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = clean.find('/', pos + 1);
    const std::string part = clean.substr(0, pos);
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(part.c_str(), mode) == 0) {
      if (made != nullptr) made->push_back(part);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(SystemError("mkdir " + part, ENOTDIR));
    }
    return Fail(SystemError("mkdir " + part, err));
  }
  return {};
}

void RemoveEmptyDirectories(const std::vector<std::string>& made) {
  // rmdir(2) removes an empty directory only.
  for (auto dir = made.rbegin(); dir != made.rend(); ++dir) ::rmdir(dir->c_str());
}

Status WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write " + what, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const WriteOptions& options) {
  if (path.empty()) return Fail(SystemError("open ", ENOENT));
  std::string target = path;
  struct stat st {};
  bool existing = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (options.exclusive) return Fail(SystemError("open " + path, EEXIST));
    if (S_ISLNK(st.st_mode) && options.place == Place::kAnywhere) {
      // Replace the link's target, not the link.
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
      existing = ::stat(target.c_str(), &st) == 0;
    } else {
      existing = true;
    }
  }
  auto at = locate(target, options.place);
  if (!at) return Fail(at.error());
  const int dir = at->dir.Get();
  const std::string& name = at->name;
  // In a private directory only what is there now counts, seen through the directory.
  if (options.place == Place::kPrivateDir) {
    existing = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existing && options.exclusive) return Fail(SystemError("open " + path, EEXIST));
    if (existing) {
      if (auto s = checkPrivate(st, path); !s) return s;
    }
  }
  if (existing && S_ISDIR(st.st_mode)) return Fail(SystemError("open " + path, EISDIR));
  existing = existing && S_ISREG(st.st_mode);
  // As a plain write would, refuse a file that we may not write even though its directory
  // would let us replace it.
  if (existing && ::faccessat(dir, name.c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail(SystemError("open " + path, errno));
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = tempName(name);
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  existing ? 0600 : options.create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return Fail(SystemError("creating temporary file in " + DirName(target), errno));
  }
  FdCloser closer(fd);
  bool renamed = false;
  struct Cleanup {
    int dir;
    const std::string& temp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlinkat(dir, temp.c_str(), 0);
    }
  } cleanup{dir, temp, renamed};

  if (existing) {
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      if (errno == EPERM) return rewriteInPlace(dir, name, target, data, options.mode);
      return Fail(SystemError("chown " + path, errno));
    }
  }
  // The bits are the file's before its content is in place: a narrower mode is never set only
  // after the rename, when anyone might already have opened the new file.
  if (options.mode || existing) {
    const mode_t bits = options.mode ? *options.mode : st.st_mode & 07777;
    if (::fchmod(fd, bits) != 0) return Fail(SystemError("chmod " + path, errno));
  }
  if (auto s = WriteAll(fd, data, path); !s) return s;
  if (::fsync(fd) != 0) return Fail(SystemError("sync " + path, errno));
  if (::close(closer.Release()) != 0) return Fail(SystemError("close " + path, errno));
  if (renameFile(dir, temp, name, options.exclusive) != 0) {
    return Fail(SystemError(
        options.exclusive && errno == EEXIST ? "open " + path : "rename " + path, errno));
  }
  renamed = true;

  // Make the rename itself durable. The new content is in place whatever happens here, so a
  // file system that cannot sync a directory does not turn the save into a failure.
  if (int sync = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); sync >= 0) {
    ::fsync(sync);
    ::close(sync);
  }
  removeStaleTemporaries(dir);
  return {};
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> FileLock::Acquire(const std::string& path) {
  // Open for writing and the owner's alone: flock needs no more than a descriptor, so anyone
  // who could open the file (for reading, say) could hold the lock and stop every writer.
  auto opened = openIn(path, Place::kPrivateDir, O_WRONLY | O_CREAT, 0600);
  if (!opened) return Fail(opened.error());
  FdCloser closer(*opened);
  struct stat st {};
  if (::fstat(*opened, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(*opened, 0600) != 0) {
    return Fail(SystemError("chmod " + path, errno));
  }
  return lock(path, closer.Release());
}

Result<FileLock> FileLock::AcquireDirectory(const std::string& path) {
  return lock(path, ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<FileLock> FileLock::lock(const std::string& path, int fd) {
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdCloser closer(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(SystemError("lock " + path, errno));
  }
  return FileLock(closer.Release());
}

}  // namespace corvane::base
