/*
 * Checks add, sub and mul against a table of ordinary results and results past either end of the
 * range.
 */
#include "core/util/saturating.h"

#include <gtest/gtest.h>

namespace tessarine::saturating {
namespace {

TEST(Saturating, ClampsAtTheEnds) {
  // For example, 0 - kMin would be 2^63, one more than kMax, so it becomes kMax; kMax + kMin fits
  // and stays -1.
  struct Case {
    std::int64_t got, want;
  } cases[] = {
      {add(kMax, 1), kMax},        {add(kMin, -1), kMin},
      {add(10, -3), 7},            {add(kMax, kMin), -1},
      {sub(kMin, 60), kMin},       {sub(kMax, -1), kMax},
      {sub(100, 60), 40},          {sub(0, kMin), kMax},
      {mul(kMax, 2), kMax},        {mul(kMin, 2), kMin},
      {mul(kMin, -1), kMax},       {mul(-3, kMax), kMin},
      {mul(900, 1 << 20), 943718400}, {mul(-4, -5), 20},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
  static_assert(add(kMax, 1) == kMax, "usable in constant expressions");
}

}  // namespace
}  // namespace tessarine::saturating
