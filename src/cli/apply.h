// `apply` and `hub apply`: the hub configuration applied to wg0, or with --dry-run what the
// apply would change, in words or as a JSON object.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "wireguard/apply.h"
#include "wireguard/plan.h"

namespace corvane::cli {

// The top-level shortcut and the hub group's command: the same handler and flags.
extern Command applyCmd, hubApplyCmd;

std::string PlanText(const wireguard::ApplyPlan& plan);
std::string PlanJSON(const wireguard::ApplyPlan& plan);

// The exit status of an apply that changed wg0 but left some of the configuration for the
// operator, which it prints.
inline constexpr int kExitApplyUnfinished = 2;

// The apply request that the registration API leaves beside the inventory for the apply unit,
// taken away before the inventory is read: an apply of what is read then brings in every member
// taken in so far, and one taken in meanwhile leaves a new request. Put back as it was unless
// the apply is answered, for the members it stands for still wait for one. Take it under the
// inventory lock where the command holds that lock for its read.
class TakenApplyRequest {
 public:
  explicit TakenApplyRequest(const std::string& mesh_path);
  TakenApplyRequest(const TakenApplyRequest&) = delete;
  TakenApplyRequest& operator=(const TakenApplyRequest&) = delete;
  ~TakenApplyRequest();
  // The apply succeeded: the request stays away.
  void Answered() { answered_ = true; }

 private:
  std::string path_;
  std::optional<std::string> text_;
  bool answered_ = false;
};

// Reports an apply of wg0 that succeeded: `done` when it left nothing, else what wg0 could not
// take in place and what to do about it, with kExitApplyUnfinished for `cmd`.
void ReportApplied(Command& cmd, const wireguard::ApplyOutcome& outcome, std::string_view done);

}  // namespace corvane::cli
