// The batch's collision check up front: which inputs' outputs an earlier input already has,
// found by where each output lands (its folder's identity and its name there), before any file
// is converted. Outputs that meet only when they are put in place (names the file system takes
// as one, a folder deeper than a path can name) are caught there, through the batch's record.
#pragma once

#include "app/batch_inputs.h"

#include <cstddef>
#include <functional>

// Calls `collided(later, earlier)` for every input `later` for which `takes(later)` holds
// whose output is that of an earlier input `earlier` for which `takes(earlier)` still holds
// (the earliest such); `takes` is asked again after each call, so an input found colliding is
// no longer an earlier input for the rest. Only hashes are kept for all of the inputs; the few
// that share one are compared in full.
void find_collisions(const BatchInputs& inputs, const std::function<bool(std::size_t)>& takes,
                     const std::function<void(std::size_t later, std::size_t earlier)>& collided);
