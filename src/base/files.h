// Whole-file reading, directory creation, atomic replacement of a file, and the advisory lock
// that serialises the load-change-save sequences of separate processes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace corvane::base {

// Where a file is, for the functions below that open one. kAnywhere: any path, a link at its end
// followed as open(2) follows it. kPrivateDir: a file of a directory that must be its owner's
// alone, such as the inventory's: the directory is opened once and the file by name relative to
// it, never through a symbolic link. A directory that group or others may write, or that belongs
// to a user other than the one running (root's is fine), a link in the file's place, and a file
// of a user other than the one running are refused, each with the path and what to do, so that
// no other user can swap or edit a file that corvane then trusts.
enum class Place { kAnywhere, kPrivateDir };

// The whole file, or its first `limit` bytes when it is longer (callers pass their maximum plus
// one to notice an oversized file). Fails with "open PATH: reason" or "read PATH: reason".
Result<std::string> ReadFile(const std::string& path,
                             size_t limit = std::numeric_limits<size_t>::max(),
                             Place place = Place::kAnywhere);

// ReadFile, with nothing at `path` (a missing directory on the way included) read as "".
Result<std::string> ReadFileOrEmpty(const std::string& path, Place place = Place::kAnywhere);

// ReadFile (at most `limit` bytes) of a file that holds a secret: a regular file of the
// effective user that no one else may read or write. Fails, naming the path and what to do,
// for a file with group or other permission bits or of another owner.
Result<std::string> ReadOwnerOnly(const std::string& path, size_t limit);

// Refuses, as the functions below do for Place::kPrivateDir, a directory that group or others
// may write or that another user owns (naming it and what to do). One that cannot be looked at
// passes: opening its files will say why.
Status CheckPrivateDir(const std::string& dir);

// Whether anything (a file, a directory, a dangling link) is at `path`.
bool Exists(const std::string& path);

// When the file at `path` (a link followed) was last modified, in the local time zone. Fails with
// "stat PATH: reason".
Result<Time> ModificationTime(const std::string& path);

// Removes the file (or link) at `path`; nothing there is no failure. Fails with
// "remove PATH: reason".
Status RemoveFile(const std::string& path);

// Creates `path` and its missing parents with `mode` (less the umask); an existing directory is
// left as it is. Each directory it creates is added to `made`, when given, outermost first (also
// those it made before it failed). Fails with "mkdir PATH: reason".
Status MkdirAll(const std::string& path, mode_t mode, std::vector<std::string>* made = nullptr);

// Removes the directories of `made` (as MkdirAll lists them) that are still empty, innermost
// first: what a step that failed had made for itself, leaving any that something else has been
// put in since.
void RemoveEmptyDirectories(const std::vector<std::string>& made);

// Writes the whole of `data` to the descriptor `fd`, going on after short and interrupted writes;
// `what` names the file in "write WHAT: reason".
Status WriteAll(int fd, std::string_view data, const std::string& what);

struct WriteOptions {
  mode_t create_mode = 0644;  // for a file that does not exist yet, less the umask
  bool exclusive = false;     // refuse with EEXIST when something is already at the path
  // When set, the file's permission bits whatever the old file had (and whatever the umask),
  // given to the new content before it is in place.
  std::optional<mode_t> mode{};
  Place place = Place::kAnywhere;
};

// Replaces the file at `path` with `data` so that readers see the old or the new content, never
// a mix: a temporary file in the same directory is written, flushed to disk and renamed over the
// path, and the directory is flushed. An existing file keeps its owner, and its permission bits
// unless `mode` says otherwise; a symbolic link is followed and its target replaced (kAnywhere)
// or refused (kPrivateDir). On failure the old file is left as it was. Each save removes the
// temporary files that saves cut short (by a kill) left in the directory over a minute ago.
Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& options);

// Saves `data` as a file only its owner may read: creates the directory (0755) when missing,
// failing with "creating directory: %w"; replaces the file with WriteFileAtomic, mode 0600
// whatever bits it had, failing with "`writing`: %w". No one else can read the new content at
// any moment.
Status WriteOwnerOnly(const std::string& path, std::string_view data, std::string_view writing,
                      Place place = Place::kAnywhere);

// An exclusive flock(2) on a lock file, held until the object is destroyed. flock locks belong
// to the open file, so two holders in one process exclude each other as well.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Opens for writing (creating it 0600, and narrowing an older one to that) the lock file, a
  // file of a private directory (Place::kPrivateDir), and waits for its exclusive lock.
  static Result<FileLock> Acquire(const std::string& path);
  // Waits for the exclusive lock of the directory at `path` itself, which needs no file to be
  // created in it (nor a writable one).
  static Result<FileLock> AcquireDirectory(const std::string& path);

  bool Held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  // Waits for the lock of `fd`, just opened for `path` (a failed open included).
  static Result<FileLock> lock(const std::string& path, int fd);
  int fd_ = -1;
};

}  // namespace corvane::base
