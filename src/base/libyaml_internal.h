// The system's libyaml (libyaml-0.so.2), loaded only by a process that reads a YAML file
// outside the layout the layout scanner reads: the libyaml functions the reader calls are
// defined here as forwarders to the loaded library, so that the commands that read our own
// files never load it.
#pragma once

#include "base/error.h"

namespace corvane::base {

// Loads libyaml and binds every function used, once per process; later calls give the first
// outcome. Fails with "cannot load libyaml (Debian package libyaml-0-2): REASON" or "cannot use
// libyaml from libyaml-0.so.2: REASON". A forwarder called before a successful load loads the
// library itself, and ends the process with that message if it cannot.
Status LoadLibyaml();

}  // namespace corvane::base
