// Tests of version comparison: the table of documented cases and a few more.
#include <gtest/gtest.h>

#include <string>

#include "updater/version.h"

namespace corvane::updater::version {
namespace {

struct Case {
  std::string a, b;
  int want;
};

TEST(CompareTest, DocumentedCases) {
  const Case cases[] = {
      {"v1.2.0", "1.2", 0},      {"1.10.0", "1.9.9", 1},
      {"1.2.0", "1.2.1", -1},    {"2", "1.99.99", 1},
      {"1.2.0-rc1", "1.2.0", 0}, {"1.2.3-beta.4", "1.2.3", 1},
      {"1.2.0", "dev", 1},       {"dev", "1.0.0", -1},
      {"", "0.0.0", 0},          {"V1.2", "1.2", -1},
      {"vv1.2", "1.2", -1},      {"1.02", "1.2", 0},
      {"1.2.x", "1.2", 0},       {"+3", "3", 0},
      {"1..2", "1.0.2", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(CompareTest, NumbersBeyondInt64Saturate) {
  EXPECT_EQ(Compare("99999999999999999999", "9223372036854775807"), 0);
  EXPECT_EQ(Compare("99999999999999999999", "9223372036854775806"), 1);
  EXPECT_EQ(Compare("1.9223372036854775808", "1.9223372036854775807"), 0);
}

TEST(CompareTest, OddPartsCountAsZero) {
  EXPECT_EQ(Compare("+", "0"), 0);
  EXPECT_EQ(Compare("-5", "0"), 0);     // cut at "-": empty
  EXPECT_EQ(Compare("1.+-2", "1"), 0);  // "+" alone is not a number
  EXPECT_EQ(Compare("1. 2", "1"), 0);   // a blank is not a digit
  EXPECT_EQ(Compare("1.2-3-4", "1.2"), 0);
  EXPECT_EQ(Compare("v", ""), 0);
  EXPECT_EQ(Compare("0001.0", "1"), 0);
}

}  // namespace
}  // namespace corvane::updater::version
