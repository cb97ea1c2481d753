// For the runner's tests that build a restricted token: Wine's
// CreateRestrictedToken keeps no restricting SIDs, and reading them back
// fails (Windows error 1), so every such token fails its read-back there.
#pragma once

#include <gtest/gtest.h>

#include "base/wine_testing.h"

#define QM_SKIP_WITHOUT_RESTRICTING_SIDS()                                                \
  if (::quillmere::testing::running_under_wine())                                         \
  GTEST_SKIP() << "Wine's CreateRestrictedToken keeps no restricting SIDs: reading them " \
                  "back fails (Windows error 1)"
