// The download: status check, exclusive creation of the destination, body streamed to it.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "http/client.h"
#include "updater/download_internal.h"

namespace corvane::updater {

using base::Fail;
using base::Status;
using base::SystemError;

// Streams a URL's body into a newly created file through a sink whose two callbacks share one
// descriptor, then reports the first cause of failure: no answer, a status other than 200, or the
// body's own error.
Status downloadFile(const std::string& url, const std::string& dest_path,
                    std::chrono::milliseconds timeout) {
  int fd = -1;
  http::BodySink sink{
      .begin = [&]() -> Status {
        std::remove(dest_path.c_str());  // a failure shows in the exclusive creation
        fd = ::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) return Fail(SystemError("open " + dest_path, errno));
        return {};
      },
      .write = [&](std::string_view chunk) { return base::WriteAll(fd, chunk, dest_path); },
  };
  auto response = http::Get(url, timeout, sink);
  // The descriptor is still -1 when begin never ran or its open failed. Closing comes before the
  // checks below, so their early returns do not leak it.
  if (fd >= 0) ::close(fd);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(fmt::format("download failed with status {}", response->status));
  }
  return response->body;
}

}  // namespace corvane::updater
