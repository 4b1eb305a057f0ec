// Helpers shared by the provisioning tool's file tests: the scratch folder
// (base/testing/scratch_dir.h) and which platform the tests run on.
// Header-only and portable (the Windows runner uses it too).
//
// Thread rules: those of base/testing/scratch_dir.h.
#pragma once

#include "base/testing/scratch_dir.h"

namespace zalt::testing {

#ifdef _WIN32
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif

// The scratch folder of every layer's tests (base/testing/scratch_dir.h).
using base::testing::ScratchDir;
using base::testing::WorkingScratchDir;

}  // namespace zalt::testing
