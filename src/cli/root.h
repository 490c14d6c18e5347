// The root of the command tree, the global --mesh setting, the path rules and the inventory lock.
#pragma once

#include <string>

#include "base/files.h"
#include "cli/command.h"
#include "mesh/mesh.h"

namespace corvane::cli {

// The program's version, copied in by the entry point before the tree runs.
extern std::string version;
// The value of --mesh, empty when not given.
extern std::string meshFile;

extern Command rootCmd;

// The inventory path: --mesh, else $CORVANE_MESH, else ~/.corvane/mesh.yaml. Ends the process
// with status 1 when the home directory is needed and unknown.
std::string getMeshPath();

// The request file: requests.yaml in the directory of the inventory path.
std::string getRequestsPath();

// An inventory loaded for a change, with the inventory lock that keeps other commands and the
// API server from saving between this load and this command's save. Keep it until the save.
struct LockedMesh {
  base::FileLock lock;
  mesh::Mesh mesh;
};

// Whether the file at `path` holds nothing but blanks: an empty inventory, which `hub init`
// may fill rather than refuse. False for anything else there, or nothing.
bool BlankInventory(const std::string& path);

// What every command that reads the inventory calls instead of a bare mesh::Load: a missing
// file is reported with what to do ("... (run 'corvane hub init' to create it, or give the
// inventory's path with --mesh or CORVANE_MESH)"), an inventory without a hub is refused
// ("PATH has no hub: run corvane hub init" when the file is blank, else what to do about its
// lost hub section), other load errors are returned unchanged.
base::Result<mesh::Mesh> LoadMesh(const std::string& path);

// What every command that changes the inventory calls instead: waits for the inventory lock
// (mesh::LockInventory), then LoadMesh. A missing inventory leaves no lock file behind.
base::Result<LockedMesh> LoadLocked(const std::string& path);

// Runs the command tree on the process arguments; returns the exit status.
int Execute(int argc, char** argv);

}  // namespace corvane::cli
