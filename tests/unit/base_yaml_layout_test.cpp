// The layout scanner against libyaml: wherever the scanner accepts a text, its events equal
// libyaml's, and decoding through either gives the same record or the same message.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "base/quote.h"
#include "base/yaml_layout.h"
#include "base/yaml_reader.h"
#include "base/yaml_record.h"
#include "yaml_events.h"
#include "yaml_test_records.h"

namespace corvane::base::yaml {

namespace {

// A decoded record's fields, or the message.
std::string outcome(const Status& s, const Doc& d) {
  if (!s) return "error: " + s.error().Message();
  auto item = [](const Item& i) {
    return Quote(i.name) + " " + std::to_string(i.count) + " " + Quote(i.note) + " " +
           (i.flag ? "on" : "off");
  };
  std::string out = Quote(d.title) + " " + item(d.main) + " [";
  for (const Item& i : d.items) out += item(i) + ";";
  return out + "] " + FormatRFC3339(d.when) + " " + Quote(d.tail);
}

std::string decodeWith(std::string_view text, Engine engine, Limits limits = {}) {
  Doc d;
  Reader r(text, limits, engine);
  Status s = Decode(r, d);
  return outcome(s, d);
}

// Decode (the layout scanner first, libyaml on anything else) gives what libyaml alone gives,
// and so does the scanner alone wherever it succeeds.
void expectSameAsLibyaml(std::string_view text, Limits limits = {}) {
  const std::string want = decodeWith(text, Engine::kLibyaml, limits);
  Doc d;
  Status s = Decode(text, d, limits);
  EXPECT_EQ(outcome(s, d), want) << text;
  const std::string layout = decodeWith(text, Engine::kLayout, limits);
  if (!layout.starts_with("error: ")) {
    EXPECT_EQ(layout, want) << text;
  }
}

TEST(YamlLayoutTest, AcceptsWhatTheWriterWritesWithLibyamlsEvents) {
  const std::string_view cases[] = {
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
      "          two\n"
      "          lines\n"
      "when: 2024-02-29T14:04:05.000005+01:00\n"
      "tail: \"\"\n",
      "title: \"\"\nmain:\n    name: \"\"\n    count: 0\nitems: []\ntail: \"\"\n",
      "outer:\n    inner: {}\nlist:\n    - {}\n    - nested:\n          k: v\n      blank: {}\n",
      "k: 'it''s'\nl: '''q'''\nm: ' lead'\nn: 'trail '\no: '- x'\n",
      "k: \"tab\\there \\\"q\\\" \\\\ \\0 \\a \\b \\n \\v \\f \\r \\e\"\n",
      "k: \"\\x7F \\x85 \\xA0 \\u2028 \\uFEFF \\U0001F642 \\xff \\u00e9\"\n",
      "k: |-\n    a\n    b\n",
      "k: |+\n    a\n\n    b\n\n",
      "k: |4+\n\n",
      "k: |4-\n\n    x\n",
      "k: |4-\n      indented\n    line\n",
      "k: |-\n    a\n      b # c: d\n",
      "k: |\n    a\n\n\nl: x\n",
      "k: |4\n\n\n    a\nl: x\n",
      "a:\n    b: |2-\n        x\n          y\n    c: d\n",
      // Literal blocks in list items, four columns right of the hyphen.
      "items:\n    - name: a\n      note: |\n        two\n        lines\n      count: 1\n"
      "    - name: b\n      note: |2-\n          indented\n        line\n"
      "    - name: c\n      note: |2+\n\n        x\n\n    - {}\nk: v\n",
      "venues:\n    - name: a\n      location: |-\n        Harbour\n        North\n"
      "      address: 10.10.1.1/32\n",
      "k: Zürich 東京 🙂 a:b a#b it's x  y [a] {b} ,c\n",
      "k: ~\nl: null\nm: 1.5\nn: 0x1F\no: .inf\np: =\nq: <<\nr: 2024-02-29\n",
      "\n\nk: v\n\nl:\n\n    - m: n\n\n    - {}\n\n",
      "requests:\n    - id: req-00000000\n      created_at: 2026-02-11T16:49:37.52+01:00\n",
      "a:\n  b:\n   c:\n    - d: e\n      f:\n       - g: h\ni: j\n",
      "k: -2\nl: -x\nm: --\n",
      "- a: b\n- {}\n",
      "k: true\nl: false\nm: True\nn: FALSE\no: yes\np: Off\nq: y\nr: N\ns: \"true\"\n",
      "items:\n    - name: a\n      flag: true\n    - name: b\n      count: 2\n      flag: true\n",
  };
  for (std::string_view text : cases) {
    auto layout = LayoutEvents(text);
    ASSERT_TRUE(layout) << "not accepted:\n" << text;
    EXPECT_EQ(*layout, LibyamlEvents(text)) << text;
  }
}

TEST(YamlLayoutTest, CountsTheItemsOfASequenceAhead) {
  const std::string_view text =
      "a:\n    - x: 1\n    - {}\n\n    - y: |\n          - z\n      w:\n        - v: u\nb: c\n";
  LayoutScanner scanner(text);
  Event e;
  std::vector<size_t> counts;
  while (scanner.Next(e) && e.type != YAML_STREAM_END_EVENT) {
    if (e.type == YAML_SEQUENCE_START_EVENT) {
      counts.push_back(scanner.ItemsAhead());
    } else {
      EXPECT_EQ(scanner.ItemsAhead(), 0u);  // only right after a sequence's start
    }
  }
  EXPECT_EQ(e.type, YAML_STREAM_END_EVENT);
  EXPECT_EQ(counts, (std::vector<size_t>{3, 1}));
}

TEST(YamlLayoutTest, LeavesEverythingElseToLibyaml) {
  const std::string_view cases[] = {
      "",
      "k: v",                        // no final line break
      "\xef\xbb\xbfk: v\n",          // byte-order mark
      "k: v\r\n",                    // CRLF
      "k:\tv\n",                     // tab
      "k: v\t\n",                    // trailing tab
      "k: v \n",                     // trailing space
      "k: v # comment\n",            // comment
      "# comment\nk: v\n",           // comment line
      "k:  v\n",                     // two spaces
      "k:v\n",                       // no space: one plain scalar
      "k : v\n",                     // space before the colon
      "k: a: b\n",                   // a mapping value in a plain scalar
      "k: a:\n",                     //
      "k: [a, b]\n",                 // flow collections
      "k: {a: b}\n",                 //
      "k: [ ]\n",                    //
      "k: &a v\nl: *a\n",            // anchors, aliases
      "k: !!str 5\n",                // tags
      "---\nk: v\n",                 // document markers
      "k: v\n...\n",                 //
      "k: v\n---\nl: w\n",           //
      "k: \"a\\/b\"\n",              // escapes the writer does not use
      "k: \"a\\\n    b\"\n",         // escaped line break
      "k: \"a\n    b\"\n",           // multi-line quoted
      "k: 'a\n    b'\n",             //
      "k: a\n    b\n",               // multi-line plain
      "k: >\n    folded\n",          // folded block
      "k: |\n\n    a\n",             // leading empty line without an indicator
      "k: |\n    a \n",              // trailing space in a block
      "k: |\n    a\n    \n    b\n",  // blank line in a block
      "k: |0\n    a\n",              // bad indicator
      "k: |-4\n    a\n",             // indicators in the other order
      "k:\n",                        // null value
      "k:\nl: v\n",                  //
      "k:\n- a: b\n",                // indentless sequence
      "k:\n    - a\n",               // scalar items
      "k:\n    - - a: b\n",          // nested sequence
      "k:\n    -  a: b\n",           // two spaces after the dash
      "k:\n    -\n        a: b\n",   // item on the next line
      "  k: v\n",                    // indented document
      "k:\n    a: b\n  c: d\n",      // a dedent to no open column
      "k:\n    a: b\n      c: d\n",  // an indent within a mapping
      "'k': v\n",                    // quoted key
      "k-x: v\n",                    // key outside the safe set
      "? k\n: v\n",                  // complex key
      "k: :x\n",                     // indicator starts
      "k: %x\n",                     //
      "k: @x\n",                     //
      "k: `x\n",                     //
      "k: a\x01\n",                  // control character
      "k: a\xc2\x85\n",              // NEL
      "k: a\xe2\x80\xa8\n",          // line separator
      "k: a\xef\xbb\xbf\n",          // byte-order mark inside
      "k: a\xff\n",                  // invalid UTF-8
      "k: a\xc0\xaf\n",              // overlong
      "k: a\xed\xa0\x80\n",          // surrogate
      "k: \"\\ud800\"\n",            // surrogate escape
      "k: '\xc2\x85'\n",             //
      "k: \"\xe2\x80\xa9\"\n",       //
      "k: |\n    \xc2\x85\n",        //
      "k: 'a' \n",                   // space after the closing quote
      "k: \"a\"x\n",                 //
  };
  for (std::string_view text : cases) {
    EXPECT_FALSE(LayoutEvents(text)) << "accepted:\n" << text;
    expectSameAsLibyaml(text);
  }
}

TEST(YamlLayoutTest, DecodesAsLibyamlDoes) {
  std::string deep = "x:\n";
  for (int i = 1; i < 80; ++i) deep += std::string(static_cast<size_t>(i) * 4, ' ') + "y:\n";
  deep += std::string(80 * 4, ' ') + "z: 1\n";
  std::string many = "x:\n";
  for (int i = 0; i < 5000; ++i) many += "    k" + std::to_string(i) + ": v\n";
  const std::string cases[] = {
      // Values and types.
      "title: x\nmain:\n    name: m\n    count: 0x10\n    note: 'n'\nitems: []\ntail: |\n    t\n",
      "title: ~\nmain: {}\nitems:\n    - name: a\n      count: -0o17\n    - {}\nwhen: "
      "2024-02-29T13:04:05.5-01:30\n",
      "title: null\ntail: NULL\nunknown:\n    a:\n        - b: c\n    d: |\n        e\n",
      // Type errors, repeated keys and limits, reported as libyaml's path reports them.
      "title: a\ntitle: b\n",
      "main:\n    name: a\n    count: 1\n    name: b\n",
      "main:\n    count: abc\n",
      "main:\n    count: \"5\"\n",
      "main:\n    count: 9223372036854775808\n",
      "title:\n    a: b\n",
      "title: []\n",
      "main: text\n",
      "items: {}\n",
      "when: yesterday\n",
      "when: '2024-02-29T13:04:05Z'\n",
      "items:\n    - name: a\n      count: 1\n      count: 2\n",
      "main:\n    flag: true\nitems:\n    - flag: On\n    - flag: false\n    - flag: ~\n",
      "main:\n    flag: maybe\n",
      "main:\n    flag: \"true\"\n",
      "main:\n    flag: 1\n",
      "main:\n    flag: []\n",
      "items:\n    - flag: true\n      flag: false\n",
      deep,
      many,
      many + "    k17: again\n",
      // Errors only libyaml sees.
      "title: a\n  b: c\n",
      "main:\n    name: a\n  count: 1\n",
      "title: \"open\n",
      "title: ok\nnote: \xff\n",
      "title: a\x01\n",
      "title: &a x\ntail: *a\n",
      "title: a\n---\ntitle: b\n",
      // Good records, then a construct only libyaml reads.
      "title: a\nitems:\n    - name: b\n      count: 1\n# done\n",
      "title: a\nitems:\n    - name: b\n      count: 1\ntail: [x]\n",
  };
  for (const std::string& text : cases) expectSameAsLibyaml(text);
  const std::string big = "title: a\ntail: " + std::string(2 << 20, 'x') + "\n";
  expectSameAsLibyaml(big, {.max_bytes = 1 << 20});
  expectSameAsLibyaml(big, {.max_bytes = 4 << 20});
}

TEST(YamlLayoutTest, DecodeRestartsFromTheRecordItWasGiven) {
  // A failed layout attempt leaves nothing behind: fields the text does not name keep the
  // values they had, as under libyaml alone.
  Doc d;
  d.title = "kept";
  d.main.note = "kept too";
  ASSERT_TRUE(Decode("main:\n    name: a\n    count: 1\n# a comment\n", d));
  EXPECT_EQ(d.title, "kept");
  EXPECT_EQ(d.main, (Item{"a", 1, "kept too"}));
}

// Mutations of our own documents (bytes inserted, deleted or replaced by ones that matter to
// YAML): wherever the scanner still accepts the text, libyaml must report the same events.
TEST(YamlLayoutTest, MutatedDocumentsKeepLibyamlsEvents) {
  const std::string seeds[] = {
      "title: Inventory\nmain:\n    name: hub\n    count: 51820\nitems:\n    - name: a\n"
      "      count: 1\n      note: |4-\n\n          x\n    - {}\n    - name: \"7\"\n"
      "      note: 'it''s'\nwhen: 2024-02-29T14:04:05.000005+01:00\ntail: \"a\\tb\\u00e9\"\n",
      "a:\n    b: |+\n        x\n\n    c: []\nd:\n    - e: f\n      g: Zürich\n",
      "d:\n    - e: |2-\n          x\n        y\n      g: |\n        z\n    - e: f\n",
      "items:\n    - name: a\n      flag: true\n    - name: b\n      flag: false\nmain:\n"
      "    flag: yes\n",
  };
  static constexpr char kBytes[] = " \n-:|'\"#\\{}[]4+0ax\t\r";
  std::mt19937 rng(7);
  int accepted = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      for (int n = std::uniform_int_distribution<int>(1, 3)(rng); n > 0; --n) {
        size_t at = std::uniform_int_distribution<size_t>(0, text.size() - 1)(rng);
        char c = kBytes[std::uniform_int_distribution<size_t>(0, sizeof kBytes - 2)(rng)];
        switch (rng() % 3) {
          case 0:
            text.insert(at, 1, c);
            break;
          case 1:
            text.erase(at, 1);
            break;
          default:
            text[at] = c;
        }
      }
      auto layout = LayoutEvents(text);
      if (!layout) continue;
      ++accepted;
      ASSERT_EQ(*layout, LibyamlEvents(text)) << text;
    }
  }
  // Enough of them stay in the layout for the comparison to mean something.
  EXPECT_GT(accepted, 600);
}

}  // namespace
}  // namespace corvane::base::yaml
