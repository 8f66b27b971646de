#pragma once
// Skips the current test, giving the reason, when `reason_expression` (an optional
// text) holds one.
#include <gtest/gtest.h>

#define BRENVO_SKIP_IF(reason_expression)                 \
  do {                                                    \
    if (auto why = (reason_expression)) GTEST_SKIP() << *why; \
  } while (false)
