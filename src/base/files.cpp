// File helpers on the POSIX calls, reporting "op PATH: reason" with errno kept.
#include "base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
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
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write " + what, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A name for the temporary file beside `target`, unique enough to be created with O_EXCL.
std::string tempName(const std::string& target) {
  static unsigned counter = 0;
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::string dir = DirName(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".tmp-%d-%u-%ld", static_cast<int>(getpid()), ++counter,
                static_cast<long>(ts.tv_nsec));
  return JoinPath(dir, "." + base + suffix);
}

// Rewrites an existing file in place, with the bits `mode` when set (narrowed before anything
// is written). Used only when the replacement could not be given the old file's owner (an
// unprivileged writer of someone else's group-writable file): keeping the owner matters more
// there than the atomic rename.
Status rewriteInPlace(const std::string& target, std::string_view data,
                      std::optional<mode_t> mode) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + target, errno));
  FdCloser closer(fd);
  if (mode && ::fchmod(fd, *mode) != 0) return Fail(SystemError("chmod " + target, errno));
  if (::ftruncate(fd, 0) != 0) return Fail(SystemError("truncate " + target, errno));
  if (auto s = writeAll(fd, data, target); !s) return s;
  if (::fsync(fd) != 0) return Fail(SystemError("sync " + target, errno));
  if (::close(closer.Release()) != 0) return Fail(SystemError("close " + target, errno));
  return {};
}

// Moves `from` to `to`; with `exclusive`, only when nothing is at `to` (EEXIST otherwise).
int renameFile(const std::string& from, const std::string& to, bool exclusive) {
  if (!exclusive) return ::rename(from.c_str(), to.c_str());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return -1;
  ::unlink(from.c_str());
  return 0;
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

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  FdCloser closer(fd);
  return readAll(fd, path, limit);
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

Result<std::string> ReadFileOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  if (!text && text.error().Errno() == ENOENT) return std::string();
  return text;
}

Status WriteOwnerOnly(const std::string& path, std::string_view data, std::string_view writing) {
  if (auto s = MkdirAll(DirName(path), 0755); !s)
    return Fail(Wrap("creating directory", s.error()));
  if (auto s = WriteFileAtomic(path, data, {.create_mode = 0600, .mode = 0600}); !s) {
    return Fail(Wrap(writing, s.error()));
  }
  return {};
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

Status MkdirAll(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = clean.find('/', pos + 1);
    const std::string part = clean.substr(0, pos);
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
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

Status WriteFileAtomic(const std::string& path, std::string_view data,
                       const WriteOptions& options) {
  if (path.empty()) return Fail(SystemError("open ", ENOENT));
  std::string target = path;
  struct stat st {};
  bool existing = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (options.exclusive) return Fail(SystemError("open " + path, EEXIST));
    if (S_ISLNK(st.st_mode)) {
      // Replace the link's target, not the link.
      char resolved[PATH_MAX];
      if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
      existing = ::stat(target.c_str(), &st) == 0;
    } else {
      existing = true;
    }
  }
  if (existing && S_ISDIR(st.st_mode)) return Fail(SystemError("open " + path, EISDIR));
  existing = existing && S_ISREG(st.st_mode);
  // As a plain write would, refuse a file that we may not write even though its directory
  // would let us replace it.
  if (existing && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
    return Fail(SystemError("open " + path, errno));
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = tempName(target);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                existing ? 0600 : options.create_mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return Fail(SystemError("creating temporary file in " + DirName(target), errno));
  }
  FdCloser closer(fd);
  bool renamed = false;
  struct Cleanup {
    const std::string& temp;
    const bool& renamed;
    ~Cleanup() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } cleanup{temp, renamed};

  if (existing) {
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      if (errno == EPERM) return rewriteInPlace(target, data, options.mode);
      return Fail(SystemError("chown " + path, errno));
    }
  }
  // The bits are the file's before its content is in place: a narrower mode is never set only
  // after the rename, when anyone might already have opened the new file.
  if (options.mode || existing) {
    const mode_t bits = options.mode ? *options.mode : st.st_mode & 07777;
    if (::fchmod(fd, bits) != 0) return Fail(SystemError("chmod " + path, errno));
  }
  if (auto s = writeAll(fd, data, path); !s) return s;
  if (::fsync(fd) != 0) return Fail(SystemError("sync " + path, errno));
  if (::close(closer.Release()) != 0) return Fail(SystemError("close " + path, errno));
  if (renameFile(temp, target, options.exclusive) != 0) {
    return Fail(SystemError(
        options.exclusive && errno == EEXIST ? "open " + path : "rename " + path, errno));
  }
  renamed = true;

  // Make the rename itself durable. The new content is in place whatever happens here, so a
  // file system that cannot sync a directory does not turn the save into a failure.
  int dir = ::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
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
  // Read access suffices for flock, so users who may only read the lock file can still wait
  // their turn.
  return lock(path, ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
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
