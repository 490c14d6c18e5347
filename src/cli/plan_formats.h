// The plan of `apply --dry-run` as text for the operator and as a JSON object.
#pragma once

#include <string>

#include "wireguard/plan.h"

namespace corvane::cli {

std::string PlanText(const wireguard::ApplyPlan& plan);
std::string PlanJSON(const wireguard::ApplyPlan& plan);

}  // namespace corvane::cli
