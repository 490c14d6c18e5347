// Log lines with the local date and time in front.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "base/quote.h"

namespace corvane::base {

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  // Messages carry what clients sent; none of it may steer the terminal the log is read on.
  line.append(Printable(message));
  line += '\n';
  // One write per line: the kernel keeps a single write to a pipe or terminal together.
  for (size_t done = 0; done < line.size();) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

}  // namespace corvane::base
