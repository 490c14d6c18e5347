// posix_spawnp with pipes serviced by poll, so a child that fills one pipe while we write the
// other never deadlocks.
#include "base/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

extern char** environ;

namespace corvane::base {
namespace {

// Owns a file descriptor; closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Status makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("creating pipe", errno));
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return {};
}

// Writes to a pipe whose reader may be gone without dying of SIGPIPE: the signal is blocked
// for the write and a pending one is consumed afterwards.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// The children running now, so that a SIGTERM to us can be passed on to them.
constexpr int kTrackedChildren = 64;
std::atomic<pid_t> running_children[kTrackedChildren];

void forwardTerm(int sig) {
  for (auto& slot : running_children) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, sig);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, now with the default action, once this handler returns
}

// Installs the forwarding once, and only where SIGTERM would end us anyway: a SIGTERM that
// was ignored or handled by someone else stays that way.
void forwardTermToChildren() {
  static const bool installed = [] {
    struct sigaction old {};
    if (::sigaction(SIGTERM, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return false;
    struct sigaction act {};
    act.sa_handler = forwardTerm;
    sigemptyset(&act.sa_mask);
    return ::sigaction(SIGTERM, &act, nullptr) == 0;
  }();
  (void)installed;
}

// Holds one child's place in running_children for as long as it runs.
class TrackedChild {
 public:
  explicit TrackedChild(pid_t pid) {
    for (auto& slot : running_children) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, pid)) {
        slot_ = &slot;
        return;
      }
    }
  }
  TrackedChild(const TrackedChild&) = delete;
  TrackedChild& operator=(const TrackedChild&) = delete;
  ~TrackedChild() {
    if (slot_) slot_->store(0);
  }

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

Error spawnError(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return Error("exec: \"" + program + "\": executable file not found in $PATH", err);
  }
  return SystemError("exec: \"" + program + "\"", err);
}

// Writes all of `data` to our standard error, as far as it can be written.
void copyToStderr(const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = writeNoSigpipe(STDERR_FILENO, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere to show it; the child must not stall on that
    data += w;
    size -= static_cast<size_t>(w);
  }
}

// Moves data between our ends of the pipes until the child has closed its outputs, or until a
// captured stream would pass `limit`. With `tee_err`, what the child writes to its standard
// error is shown on ours at once, and only its start is kept.
Status pump(Fd& in, std::string_view input, Fd& out, std::string& out_buf, Fd& err,
            std::string& err_buf, size_t limit, bool tee_err) {
  size_t written = 0;
  if (in.get() >= 0 && input.empty()) in.Close();
  if (in.get() >= 0) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  char buf[65536];
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    Fd* owners[3];
    if (in.get() >= 0) owners[n] = &in, fds[n++] = {in.get(), POLLOUT, 0};
    if (out.get() >= 0) owners[n] = &out, fds[n++] = {out.get(), POLLIN, 0};
    if (err.get() >= 0) owners[n] = &err, fds[n++] = {err.get(), POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("waiting for child output", errno));
    }
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      Fd& fd = *owners[k];
      if (&fd == &in) {
        ssize_t w = writeNoSigpipe(fd.get(), input.data() + written, input.size() - written);
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (w < 0) {
          fd.Close();  // the child stopped reading; its exit status tells the rest
          continue;
        }
        written += static_cast<size_t>(w);
        if (written == input.size()) fd.Close();
        continue;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        fd.Close();
        continue;
      }
      const size_t got = static_cast<size_t>(r);
      if (tee_err && &fd == &err) {
        copyToStderr(buf, got);
        err_buf.append(buf, std::min(got, kStderrKept - err_buf.size()));
        continue;
      }
      std::string& into = &fd == &out ? out_buf : err_buf;
      if (got > limit - into.size()) {
        return Fail(fmt::format("output exceeds {} bytes", limit));
      }
      into.append(buf, got);
    }
  }
  return {};
}

}  // namespace

std::string_view FirstLine(std::string_view err) {
  for (std::string_view line : Lines(err)) {
    if (!TrimSpace(line).empty()) return TrimSpace(line);
  }
  return {};
}

bool FindsProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string full = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(full.c_str(), X_OK) == 0) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

Result<ProcessOutput> RunProcess(const ProcessRequest& request) {
  ProcessOutput output;
  if (auto status = RunProcessInto(request, output); !status) return Fail(status.error());
  return output;
}

Status RunProcessInto(const ProcessRequest& request, ProcessOutput& result) {
  const bool combined = request.output == Output::kCombined;
  const bool capture = request.output == Output::kCapture || combined;
  const bool pass_through = request.output == Output::kPassThrough;
  Pipe in, out, err;
  if (request.input) {
    if (auto s = makePipe(in); !s) return Fail(s.error());
  }
  if (capture) {
    if (auto s = makePipe(out); !s) return Fail(s.error());
  }
  if ((capture && !combined) || pass_through) {
    if (auto s = makePipe(err); !s) return Fail(s.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.input) {
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, (combined ? out : err).write.get(), STDERR_FILENO);
  } else if (request.output == Output::kDiscard) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    // The child writes to our terminal directly (its standard error through us): what we
    // printed so far must come first.
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
    std::fflush(stdout);
    std::fflush(stderr);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // SIGTERM stays blocked until the child is tracked, so that none slips between; the child
  // starts with our usual mask.
  forwardTermToChildren();
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigmask(&attr, &old_mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  std::optional<TrackedChild> tracked;
  if (rc == 0) tracked.emplace(pid);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (rc != 0) return Fail(spawnError(request.program, rc));

  in.read.Close();
  out.write.Close();
  err.write.Close();

  Status pumped = pump(in.write, request.input.value_or(""), out.read, result.out, err.read,
                       result.err, request.output_limit, pass_through);
  if (!pumped) {
    // Stop the child rather than wait for an end it may never reach. Closing our ends also
    // stops whatever it started that still writes to them.
    ::kill(pid, SIGKILL);
    in.write.Close();
    out.read.Close();
    err.read.Close();
  }

  int wstatus;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Fail(SystemError("waiting for " + request.program, errno));
  }
  if (!pumped) return Fail(pumped.error());
  std::string failure;
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    failure = "exit status " + std::to_string(WEXITSTATUS(wstatus));
  } else if (WIFSIGNALED(wstatus)) {
    const char* name = sigabbrev_np(WTERMSIG(wstatus));
    failure = std::string("signal: ") +
              (name ? std::string("SIG") + name : std::to_string(WTERMSIG(wstatus)));
  } else {
    return {};
  }
  const std::string_view why = (request.reason ? request.reason : FirstLine)(result.err);
  if (!why.empty()) {
    failure += ": ";
    failure += why;
  }
  return Fail(std::move(failure));
}

}  // namespace corvane::base
