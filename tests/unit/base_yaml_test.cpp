// Tests of the YAML writer's layout and styles and of the typed reader's rules and errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/yaml_reader.h"
#include "base/yaml_record.h"
#include "base/yaml_writer.h"
#include "yaml_test_records.h"

namespace corvane::base::yaml {

namespace {

using namespace std::string_literals;

// A failed Encode is recorded as a test failure with its message, and the empty string returned
// then lets the caller's comparison go on. ASSERT_TRUE cannot stand here, since it returns void
// from the function it is used in.
std::string encode(const Doc& d) {
  auto text = Encode(d);
  EXPECT_TRUE(text) << text.error().Message();
  return text.value_or("");
}

// An empty result means the text was accepted, so tests compare with "" to assert success.
std::string decodeError(std::string_view text, Limits limits = {}) {
  Doc d;
  auto s = Decode(text, d, limits);
  return s ? "" : s.error().Message();
}

// Pins the indentation rules: nested keys go four columns in, a list's hyphen too, and an item's
// further keys line up two columns right of the hyphen. The name "7" is quoted because it would
// otherwise read back as a number, while the integer -2 stays plain.
TEST(YamlWriterTest, Layout) {
  Doc d;
  d.title = "Inventory";
  d.main = {"hub", 51820, ""};
  d.items = {{"a", 1, "first one"}, {"7", -2, "two\nlines\n"}};
  // Seconds since 1970, nanoseconds and offset from UTC in seconds. The instant is 13:04:05 UTC;
  // 3600 moves the written clock to 14:04:05+01:00, and 5000 ns becomes .000005 with the trailing
  // zeros dropped.
  d.when = Time{1709211845, 5000, 3600};
  EXPECT_EQ(encode(d),
            "title: Inventory\n"
            "main:\n"
            "    name: hub\n"
            "    count: 51820\n"
            "items:\n"
            "    - name: a\n"
            "      count: 1\n"
            "      note: first one\n"
            "    - name: \"7\"\n"
            "      count: -2\n"
            "      note: |\n"
            "        two\n"
            "        lines\n"
            "when: 2024-02-29T14:04:05.000005+01:00\n"
            "tail: \"\"\n");
  // An empty title, name, tail or list and a zero count are still written; an empty note, a false
  // flag and a zero time are left out.
  Doc empty;
  EXPECT_EQ(encode(empty),
            "title: \"\"\n"
            "main:\n"
            "    name: \"\"\n"
            "    count: 0\n"
            "items: []\n"
            "tail: \"\"\n");
}

TEST(YamlWriterTest, BooleansArePlainAndLeftOutWhenFalse) {
  Doc d;
  d.main = {"m", 1, "", true};
  d.items = {{"a", 0, "x", false}, {"b", 0, "", true}};
  EXPECT_EQ(encode(d),
            "title: \"\"\n"
            "main:\n"
            "    name: m\n"
            "    count: 1\n"
            "    flag: true\n"
            "items:\n"
            "    - name: a\n"
            "      count: 0\n"
            "      note: x\n"
            "    - name: b\n"
            "      count: 0\n"
            "      flag: true\n"
            "tail: \"\"\n");
  // Leaving out false is the record layer's rule: the writer itself writes the value it is given.
  Writer w;
  w.Bool("off", false);
  EXPECT_EQ(w.Finish().value_or(""), "off: false\n");
}

// A mapping closed without any key must come out as {}, because a bare "inner:" would read back as
// null. BeginMapping cannot know yet whether a key will follow.
TEST(YamlWriterTest, EmptyRecordsInsideCollections) {
  Writer w;
  w.BeginMapping("outer");
  w.BeginMapping("inner");
  w.EndMapping();
  w.EndMapping();
  w.BeginSequence("list", false);
  w.BeginItem();
  w.EndItem();
  w.BeginItem();
  // The item's first key shares the hyphen's line, so "nested" sits at column 6, its child k four
  // further at column 10, and the next key "blank" back at column 6.
  w.BeginMapping("nested");
  w.Text("k", "v");
  w.EndMapping();
  w.BeginMapping("blank");
  w.EndMapping();
  w.EndItem();
  w.EndSequence();
  auto text = w.Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "outer:\n"
            "    inner: {}\n"
            "list:\n"
            "    - {}\n"
            "    - nested:\n"
            "          k: v\n"
            "      blank: {}\n");
}

// Three styles are told apart. Text stays plain where that is unambiguous. Text that would read as
// a number, boolean, null, time or merge key, or that needs escapes, gets double quotes. Text that
// merely collides with YAML syntax gets single quotes, with inner single quotes doubled. So a:b is
// plain, but "key: value", with a space after the colon, is single-quoted.
TEST(YamlWriterTest, Styles) {
  // The case with a NUL needs the s suffix: built from a bare literal, the string would end at the
  // NUL and the escape would go untested.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"10.10.0.1/24", "10.10.0.1/24"},
      {"203.0.113.10", "203.0.113.10"},
      {"6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=",
       "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA="},
      {"Zürich", "Zürich"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"it's", "it's"},
      {"", "\"\""},
      {"7", "\"7\""},
      {"007", "\"007\""},
      {"-7", "\"-7\""},
      {"1_000", "\"1_000\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0b101", "\"0b101\""},
      {"1.5", "\"1.5\""},
      {"1e3", "\"1e3\""},
      {".5", "\".5\""},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {"1:30", "\"1:30\""},
      {"yes", "\"yes\""},
      {"Off", "\"Off\""},
      {"y", "\"y\""},
      {"N", "\"N\""},
      {"TRUE", "\"TRUE\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"<<", "\"<<\""},
      {"=", "\"=\""},
      {"2024-02-29", "\"2024-02-29\""},
      {"2024-02-29T13:04:05Z", "\"2024-02-29T13:04:05Z\""},
      {"2001-12-14 21:59:43.10 -5", "\"2001-12-14 21:59:43.10 -5\""},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"- item", "'- item'"},
      {"-x", "'-x'"},
      {"key: value", "'key: value'"},
      {"ends:", "'ends:'"},
      {"a #comment", "'a #comment'"},
      {"#tag", "'#tag'"},
      {"[list]", "'[list]'"},
      {"{map}", "'{map}'"},
      {"*alias", "'*alias'"},
      {"&anchor", "'&anchor'"},
      {"!tag", "'!tag'"},
      {"|", "'|'"},
      {">", "'>'"},
      {"%directive", "'%directive'"},
      {"@at", "'@at'"},
      {"`tick", "'`tick'"},
      {"'quoted'", "'''quoted'''"},
      {"\"dq\"", "'\"dq\"'"},
      {"...", "'...'"},
      {"---", "'---'"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"nul\0x"s, "\"nul\\0x\""},
      {"del\x7f", "\"del\\x7F\""},
      {"nel\xc2\x85", "\"nel\\x85\""},
      {"ls\u2028", "\"ls\\u2028\""},
      {"bom\ufeff", "\"bom\\uFEFF\""},
      {"cr\r\nlf", "\"cr\\r\\nlf\""},
      {"back\\slash \"q\"\t", "\"back\\\\slash \\\"q\\\"\\t\""},
  };
  for (const auto& [in, want] : cases) {
    Writer w;
    w.Text("k", in);
    auto text = w.Finish();
    ASSERT_TRUE(text) << in;
    EXPECT_EQ(*text, "k: " + want + "\n") << "for " << in;
  }
}

// Multi-line text becomes a literal block whose chomping sign records the final line breaks: |-
// for none, | for one, |+ for more, or for text that is nothing but a break. An indentation digit
// is added when the first line is blank or starts with a space, since a reader would otherwise
// infer the indentation wrongly. Tabs, or a space at the end of a line, make the writer fall back
// to double quotes.
TEST(YamlWriterTest, LiteralBlocks) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "k: |-\n    a\n    b\n"},
      {"a\nb\n", "k: |\n    a\n    b\n"},
      {"a\n\nb\n\n", "k: |+\n    a\n\n    b\n\n"},
      {"\n", "k: |4+\n\n"},
      {"\nx", "k: |4-\n\n    x\n"},
      {"  indented\nline", "k: |4-\n      indented\n    line\n"},
      {"a\n  b # c: d", "k: |-\n    a\n      b # c: d\n"},
      {"trailing \nspace", "k: \"trailing \\nspace\"\n"},
      {"ends\nin space ", "k: \"ends\\nin space \"\n"},
      {"tab\n\tx", "k: \"tab\\n\\tx\"\n"},
  };
  for (const auto& [in, want] : cases) {
    Writer w;
    w.Text("k", in);
    auto text = w.Finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, want) << "for " << in;
    Doc d;
    // And it reads back.
    std::string doc = *text;
    // Doc has no field k, so the one-letter key at the start is swapped for tail. The block stays
    // valid because its indentation counts from the parent's column, not from the key's length.
    doc.replace(0, 1, "tail");
    ASSERT_TRUE(Decode(doc, d)) << doc;
    EXPECT_EQ(d.tail, in);
  }
}

// In a list item's record a literal block sits four columns right of the hyphen, two left of
// what it would be under a key outside a list; the indentation indicator follows suit. Under
// "main:" (key column 4) and in an item whose hyphen is at column 4 the content lines alike
// start at column 8.
TEST(YamlWriterTest, LiteralBlocksInListItems) {
  // The digit is the content column less the column of the record's keys: 8 - 6 = 2 in the item, 8
  // - 4 = 4 under main.
  const struct {
    std::string value, in_item, outside;
  } cases[] = {
      {"a\nb", "      note: |-\n        a\n        b\n", "    note: |-\n        a\n        b\n"},
      {"a\n\nb\n\n", "      note: |+\n        a\n\n        b\n\n",
       "    note: |+\n        a\n\n        b\n\n"},
      {"\nx", "      note: |2-\n\n        x\n", "    note: |4-\n\n        x\n"},
      {"  indented\nline", "      note: |2-\n          indented\n        line\n",
       "    note: |4-\n          indented\n        line\n"},
  };
  for (const auto& c : cases) {
    Doc d;
    d.main = {"hub", 1, c.value};
    d.items = {{"a", 1, c.value}};
    const std::string text = encode(d);
    EXPECT_NE(text.find("\n    - name: a\n      count: 1\n" + c.in_item), std::string::npos)
        << text;
    EXPECT_NE(text.find("main:\n    name: hub\n    count: 1\n" + c.outside), std::string::npos)
        << text;
    Doc back;
    ASSERT_TRUE(Decode(text, back)) << text;
    EXPECT_EQ(back.items.at(0).note, c.value);
    EXPECT_EQ(back.main.note, c.value);
    // Writing the decoded document again must give identical text, so a load and save without
    // changes leaves a file as it was.
    EXPECT_EQ(encode(back), text);
  }
}

TEST(YamlWriterTest, InvalidUtf8CannotBeWritten) {
  Doc d;
  d.title = "bad\xff";
  // Encode is called directly, as the encode helper would turn the expected error into a test
  // failure. The message shows the bad byte escaped, so it stays printable.
  auto text = Encode(d);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "invalid UTF-8 in text \"bad\\xff\"");
}

// The values are ones a careless round trip would lose: both ends of the 64-bit range, a name
// "yes" that must not return as a boolean, a title holding ": ", and an offset west of UTC.
TEST(YamlReaderTest, ReadsBackWhatWasWritten) {
  Doc d;
  d.title = "x: y";
  d.main = {"m", INT64_MIN, "n"};
  d.items = {{"", INT64_MAX, ""}, {"yes", 0, "it's \"q\""}};
  d.when = Time{1, 2, -3600};
  d.tail = "line\nline";
  Doc back;
  ASSERT_TRUE(Decode(encode(d), back));
  EXPECT_EQ(back.title, d.title);
  EXPECT_EQ(back.main, d.main);
  EXPECT_EQ(back.items, d.items);
  EXPECT_EQ(back.when, d.when);
  EXPECT_EQ(back.tail, d.tail);
}

TEST(YamlReaderTest, Lenience) {
  Doc d;
  // A document with no content, or with null as its root, is accepted like an empty mapping.
  ASSERT_TRUE(Decode("", d));
  ASSERT_TRUE(Decode("# only a comment\n", d));
  ASSERT_TRUE(Decode("---\n...\n", d));
  ASSERT_TRUE(Decode("~\n", d));
  // A plain 7 is taken as text because title is a text field. Null is accepted for a list and for
  // a record, and an unknown key is skipped along with its value, even where that value holds a
  // list as a key, which is an error at the root.
  ASSERT_TRUE(Decode("title: 7\nitems: ~\nmain:\nunknown: {a: [1, 2], [c]: x}\n", d));
  EXPECT_EQ(d.title, "7");
  EXPECT_TRUE(d.items.empty());
  // The title was "7" from the decode above, so this also shows that null leaves no old value
  // behind. 0x10 is read as 16, the !!str tag turns 5 into text, and hyphens may stand at their
  // parent key's column.
  ASSERT_TRUE(Decode("title: null\nmain: {count: 0x10, name: !!str 5}\nitems:\n- name: a\n", d));
  EXPECT_EQ(d.title, "");
  EXPECT_EQ(d.main.count, 16);
  EXPECT_EQ(d.main.name, "5");
  ASSERT_EQ(d.items.size(), 1u);
  EXPECT_EQ(d.items[0].name, "a");
  // The sign goes before the base prefix: -0o17 is -(1 * 8 + 7) = -15. A time may be quoted,
  // unlike an integer.
  ASSERT_TRUE(Decode("main:\n  count: -0o17\nwhen: \"2024-02-29T13:04:05Z\"\n", d));
  EXPECT_EQ(d.main.count, -15);
  EXPECT_EQ(d.when, (Time{1709211845, 0, 0}));
}

TEST(YamlReaderTest, Booleans) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true},        {"True", true},   {"TRUE", true},   {"yes", true},    {"Yes", true},
      {"YES", true},         {"on", true},     {"On", true},     {"ON", true},     {"y", true},
      {"Y", true},           {"false", false}, {"False", false}, {"FALSE", false}, {"no", false},
      {"No", false},         {"NO", false},    {"off", false},   {"Off", false},   {"OFF", false},
      {"n", false},          {"N", false},     {"~", false},     {"null", false},  {"", false},
      {"!!bool true", true},
  };
  for (const auto& [value, want] : cases) {
    Doc d;
    // The flag starts as the opposite of the expected value, so a decode that leaves the field
    // alone fails. For the null spellings this shows that they reset true to false.
    d.main.flag = !want;
    const std::string text = "main:\n    flag: " + value + "\n";
    ASSERT_TRUE(Decode(text, d)) << text;
    EXPECT_EQ(d.main.flag, want) << text;
  }
  // Quoted words, words tagged as text, the digits 1 and 0, and mixed case such as tRUE are no
  // booleans. The value starts at column 11, after four spaces and the six characters of "flag: ".
  for (const char* value : {"maybe", "\"true\"", "'yes'", "1", "0", "tRUE", "!!str true", "[]"}) {
    EXPECT_THAT(decodeError("main:\n    flag: "s + value + "\n"),
                testing::MatchesRegex("line 2, column 11: flag: expected a boolean, found .*"))
        << value;
  }
}

// The texts name one instant, midnight UTC on 1 January of year 1: 01:00 less one hour, and 22:30
// the day before plus an hour and a half.
TEST(YamlReaderTest, ZeroInstantInAnyOffsetReadsAsTheZeroTime) {
  for (const char* text : {"when: 0001-01-01T01:00:00+01:00\n", "when: 0000-12-31T22:30:00-01:30\n",
                           "when: 0001-01-01T00:00:00-00:00\n"}) {
    Doc d;
    ASSERT_TRUE(Decode(text, d)) << text;
    EXPECT_EQ(d.when, Time{}) << text;
    // Left out when written, so it must read back as the same value.
    EXPECT_EQ(encode(d).find("when"), std::string::npos) << text;
  }
}

// Positions count from 1 and point at the offending value or key: in "    count: abc" the value
// follows four spaces and seven characters, hence column 12. The field name is given where one
// applies, and a wrong root has none. Repeated keys are refused even under an unknown key. An
// integer one past INT64_MAX is reported as text instead of wrapping, and an anchor is accepted
// while its alias is not.
TEST(YamlReaderTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"title: a\ntitle: b\n",
       "line 2, column 1: mapping key \"title\" already defined at line 1, column 1"},
      {"main:\n    name: a\n    count: 1\n    name: b\n",
       "line 4, column 5: mapping key \"name\" already defined at line 2, column 5"},
      {"x: {a: 1, a: 2}\n",
       "line 1, column 11: mapping key \"a\" already defined at line 1, column 5"},
      {"main:\n    count: abc\n",
       "line 2, column 12: count: expected an integer, found text \"abc\""},
      {"main:\n    count: \"5\"\n",
       "line 2, column 12: count: expected an integer, found text \"5\""},
      {"main:\n    count: 1.5\n",
       "line 2, column 12: count: expected an integer, found text \"1.5\""},
      {"main:\n    count: 9223372036854775808\n",
       "line 2, column 12: count: expected an integer, found text \"9223372036854775808\""},
      {"title:\n    a: b\n", "line 2, column 5: title: expected text, found a mapping"},
      {"title: [a]\n", "line 1, column 8: title: expected text, found a list"},
      {"main: text\n", "line 1, column 7: main: expected a mapping, found text \"text\""},
      {"items: {}\n", "line 1, column 8: items: expected a list, found a mapping"},
      {"items: [x]\n", "line 1, column 9: items: expected a mapping, found text \"x\""},
      {"when: yesterday\n",
       "line 1, column 7: when: expected an RFC 3339 time, found text \"yesterday\""},
      {"just text\n", "line 1, column 1: expected a mapping, found text \"just text\""},
      {"- a\n", "line 1, column 1: expected a mapping, found a list"},
      {"title: &a x\ntail: *a\n",
       "line 2, column 7: tail: expected text, found an alias (aliases are not supported)"},
      {"[a]: b\n", "line 1, column 1: expected a text key, found a list"},
      {"title: a\n---\ntitle: b\n", "line 2, column 1: more than one document"},
      {"title: a\n  b: c\n", "line 2, column 4: mapping values are not allowed in this context"},
      {"main:\n    name: a\n  count: 1\n",
       "line 3, column 3: did not find expected key (while parsing a block mapping at line 1, "
       "column 1)"},
      {"title: \"open\n",
       "line 2, column 1: found unexpected end of stream (while scanning a "
       "quoted scalar at line 1, column 8)"},
      {"title: ok\nnote: \xff\n", "line 2, column 7: invalid leading UTF-8 octet #FF"},
      {"title: a\x01\n", "line 1, column 9: control characters are not allowed #01"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(decodeError(text), want) << text;
}

TEST(YamlReaderTest, Limits) {
  // The root mapping is level 1, so the bracket at column 3 + n opens level n + 1. The 64th, at
  // column 67, is the first beyond 64 levels.
  std::string deep(100, '[');
  EXPECT_EQ(decodeError("x: " + deep), "line 1, column 67: nesting deeper than 64 levels");
  std::string nested = "x:\n";
  for (int i = 1; i < 80; ++i) nested += std::string(static_cast<size_t>(i), ' ') + "y:\n";
  EXPECT_EQ(decodeError(nested), "line 65, column 65: nesting deeper than 64 levels");
  // The first line takes 9 bytes, which leaves 1048576 - 9 = 1048567 for the second. The error
  // names the next column, the first byte over the limit.
  std::string big = "title: a\ntail: " + std::string(2 << 20, 'x') + "\n";
  EXPECT_EQ(decodeError(big, {.max_bytes = 1 << 20}),
            "line 2, column 1048568: document larger than 1 MiB");
  EXPECT_EQ(decodeError(big, {.max_bytes = 4 << 20}), "");
}

TEST(YamlReaderTest, ManyKeysAreCheckedForRepeats) {
  std::string text = "x:\n";
  for (int i = 0; i < 5000; ++i) text += "  k" + std::to_string(i) + ": v\n";
  EXPECT_EQ(decodeError(text), "");
  text += "  k17: again\n";
  EXPECT_EQ(decodeError(text),
            "line 5002, column 3: mapping key \"k17\" already defined at line 19, column 3");
}

// These are near misses: 0b2 has no binary digit, 1e no exponent, and +.nan a sign that only
// infinity may carry. A true result speaks of type alone: "Null " is text, yet its trailing space
// still calls for quotes.
TEST(YamlPlainTest, ReadsAsText) {
  for (const char* s :
       {"a",    "hello world", "10.10.0.1/24", "1.2.3",       "203.0.113.10", "v1.2.0", "1a",
        "0x",   "0xg",         "0b2",          "1e",          "1.e",          ".",      "-",
        "+",    "+.nan",       "2024-1-1",     "2024-01-01T", "1:2:3:4x",     "yess",   "nO",
        "tRUE", "Null ",       "~~",           "x_1"}) {
    EXPECT_TRUE(PlainReadsAsText(s)) << s;
  }
  // Forms that some reader may take for another type count as non-text even when malformed, such
  // as 089 and 0x_. A date with one-digit parts needs a time after it: 2024-1-1 is text, 2024-1-1
  // 1:02:03 is not.
  for (const char* s : {"",
                        "0",
                        "-0",
                        "+12",
                        "0755",
                        "089",
                        "1_0",
                        "0b1_0",
                        "0x_",
                        "0o7",
                        "1.",
                        "1.5e+3",
                        "1e3",
                        "+1E-3",
                        "._5",
                        "1:30",
                        "1:30:15.5",
                        ".inf",
                        "+.INF",
                        ".nan",
                        "2024-01-01",
                        "2024-1-1 1:02:03",
                        "2024-01-01t01:02:03.5Z",
                        "2024-01-01 01:02:03 +05",
                        "yes",
                        "No",
                        "ON",
                        "off",
                        "y",
                        "Y",
                        "n"}) {
    EXPECT_FALSE(PlainReadsAsText(s)) << s;
  }
}

}  // namespace
}  // namespace corvane::base::yaml
