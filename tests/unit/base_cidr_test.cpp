// Tests of prefix reading and arithmetic.
#include <gtest/gtest.h>

#include "base/cidr.h"

namespace corvane::base {
namespace {

TEST(CidrTest, ReadsPrefixesAndWritesThemBack) {
  // Text, whether it is a prefix, and how it is written back (masked) when it is.
  const struct {
    const char* text;
    bool ok;
    // Left empty for rows that are refused, where it is not compared.
    const char* masked;
  } cases[] = {
      {"10.0.1.0/24", true, "10.0.1.0/24"},
      {"172.16.0.0/16", true, "172.16.0.0/16"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},
      {"255.255.255.255/32", true, "255.255.255.255/32"},
      {"10.0.1.5/24", true, "10.0.1.0/24"},
      {"10.0.1.129/25", true, "10.0.1.128/25"},
      {"192.168.40.7/0", true, "0.0.0.0/0"},
      {"2001:db8::/32", true, "2001:db8::/32"},
      {"2001:DB8:0:0::/32", true, "2001:db8::/32"},
      {"2001:db8::1/64", true, "2001:db8::/64"},
      {"::/0", true, "::/0"},
      {"fd00::1:2/127", true, "fd00::1:2/127"},
      {"::ffff:10.0.1.0/120", true, "::ffff:10.0.1.0/120"},
      // Not prefixes.
      {"", false, ""},
      {"notacidr", false, ""},
      {"10.0.1.0", false, ""},
      {"10.0.1.0/", false, ""},
      {"10.0.1.0/33", false, ""},
      {"10.0.1.0/024", false, ""},
      {"10.0.1.0/+24", false, ""},
      {"10.0.1.0/-1", false, ""},
      {"10.0.1.0/24 ", false, ""},
      {" 10.0.1.0/24", false, ""},
      {"10.0.1.0/24/8", false, ""},
      {"10.0.1/24", false, ""},
      {"10.0.1.0.0/24", false, ""},
      {"10.0.01.0/24", false, ""},
      {"10.0.256.0/24", false, ""},
      {"10.0.1000.0/24", false, ""},
      {"10..1.0/24", false, ""},
      {"0x0a.0.1.0/24", false, ""},
      {"2001:db8::/129", false, ""},
      {"2001:db8::%eth0/64", false, ""},
      {"2001:db8:::/64", false, ""},
      {"fe80::1/64\n", false, ""},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.text);
    // Fatal, so a row with the wrong outcome ends the test and names the text.
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(FormatPrefix(Masked(*p)), c.masked) << c.text;
    }
  }
}

TEST(CidrTest, HostBits) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.1.0/24", false},   {"10.0.1.5/24", true},     {"10.0.1.5/32", false},
      {"10.0.1.0/23", true},    {"0.0.0.0/0", false},      {"10.0.0.0/0", true},
      {"2001:db8::/32", false}, {"2001:db8::1/127", true}, {"2001:db8::1/128", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(HasHostBits(*ParsePrefix(text)), want) << text;
}

TEST(CidrTest, AddressesReadAsSingleAddressRanges) {
  EXPECT_EQ(FormatPrefix(*ParseAddressOrPrefix("10.10.7.1")), "10.10.7.1/32");
  EXPECT_EQ(FormatPrefix(*ParseAddressOrPrefix("fd00::7")), "fd00::7/128");
  // A given length is kept and the address is not masked, so the .1 survives.
  EXPECT_EQ(FormatPrefix(*ParseAddressOrPrefix("10.10.0.1/24")), "10.10.0.1/24");
  EXPECT_FALSE(ParseAddressOrPrefix("10.10.7"));
  // ParsePrefix still insists on a length; a bare address is accepted by the other function alone.
  EXPECT_FALSE(ParsePrefix("10.10.7.1"));
}

TEST(CidrTest, OverlapAndContainment) {
  // a, b, whether they overlap, whether a holds b.
  const struct {
    const char* a;
    const char* b;
    // Overlap must be the same both ways round, while containment depends on the order: a /8 holds
    // a /24 inside it, but not the reverse.
    bool overlap;
    bool contains;
  } cases[] = {
      {"10.0.1.0/24", "10.0.1.0/24", true, true},
      {"10.0.0.0/8", "10.0.1.0/24", true, true},
      {"10.0.1.0/24", "10.0.0.0/8", true, false},
      {"10.0.1.0/24", "10.0.2.0/24", false, false},
      {"10.0.1.0/24", "10.0.1.255/32", true, true},
      {"10.0.1.0/25", "10.0.1.128/25", false, false},
      {"10.10.0.0/16", "10.10.100.7/32", true, true},
      {"10.10.0.0/16", "10.11.0.0/16", false, false},
      {"0.0.0.0/0", "203.0.113.7/32", true, true},
      {"0.0.0.0/1", "128.0.0.0/1", false, false},
      {"10.0.0.0/7", "11.255.0.0/16", true, true},
      {"::/0", "10.0.1.0/24", false, false},
      {"::ffff:10.0.1.0/120", "10.0.1.0/24", false, false},
      {"2001:db8::/32", "2001:db8:ffff::/48", true, true},
      {"2001:db8::/33", "2001:db8:8000::/33", false, false},
      {"fd00::/127", "fd00::1/128", true, true},
  };
  for (const auto& c : cases) {
    auto a = Masked(*ParsePrefix(c.a)), b = Masked(*ParsePrefix(c.b));
    EXPECT_EQ(Overlaps(a, b), c.overlap) << c.a << " " << c.b;
    // Overlap is checked with the arguments swapped as well.
    EXPECT_EQ(Overlaps(b, a), c.overlap) << c.b << " " << c.a;
    EXPECT_EQ(Contains(a, b), c.contains) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace corvane::base
