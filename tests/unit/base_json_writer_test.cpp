// Tests of the JSON document writer: its layout, and that any text comes out as valid JSON that
// reads back as the same text (invalid UTF-8 replaced).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_writer.h"

namespace corvane::base {
namespace {

TEST(JsonWriterTest, IndentedMembersInOrderAndEmptyContainers) {
  JsonWriter w;
  w.BeginArray();
  w.BeginObject();
  w.Key("zeta").String("last key first");
  w.Key("count").Uint(18446744073709551615u);
  w.Key("offset").Int(-3600);
  w.Key("online").Bool(false);
  w.Key("endpoint").StringOrNull("");
  w.Key("ranges").Strings({"10.10.1.1/32", "10.0.1.0/24"});
  w.Key("none").Strings({});
  w.Key("empty").BeginObject().EndObject();
  w.EndObject();
  w.EndArray();
  EXPECT_EQ(w.Finish(), R"([
  {
    "zeta": "last key first",
    "count": 18446744073709551615,
    "offset": -3600,
    "online": false,
    "endpoint": null,
    "ranges": [
      "10.10.1.1/32",
      "10.0.1.0/24"
    ],
    "none": [],
    "empty": {}
  }
]
)");
  JsonWriter empty;
  EXPECT_EQ(empty.BeginArray().EndArray().Finish(), "[]\n");
}

TEST(JsonWriterTest, TextIsEscapedOnlyWhereJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0bell\a", 9), R"("nul\u0000bell\u0007")"},
      {"<b>&amp;</b>", R"("<b>&amp;</b>")"},
      {"Zürich — \u2028", "\"Zürich — \u2028\""},
      {"bad \xff byte \xc3", R"("bad \ufffd byte \ufffd")"},
      {"\xed\xa0\x80 surrogate", R"("\ufffd\ufffd\ufffd surrogate")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonText(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriterTest, EveryByteValueReadsBack) {
  // All single bytes and a run of every byte: each document is valid JSON, and valid UTF-8 text
  // reads back unchanged.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::vector<std::string> texts = {all, "ascii only", "\u00e9\u4e2d\U0001F600"};
  for (int b = 0; b < 256; ++b) texts.emplace_back(1, static_cast<char>(b));
  for (const std::string& text : texts) {
    JsonWriter w;
    w.BeginObject().Key(text).String(text).EndObject();
    const std::string doc = w.Finish();
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(doc)) << doc;
    ASSERT_EQ(parsed.size(), 1u);
    const std::string value = parsed.begin()->get<std::string>();
    if (text == all) {
      EXPECT_EQ(value.size(), 128 + 128 * 3u);  // ASCII kept, every other byte U+FFFD
    } else if (text.size() == 1 && static_cast<unsigned char>(text[0]) >= 0x80) {
      EXPECT_EQ(value, "\xEF\xBF\xBD");
    } else {
      EXPECT_EQ(value, text);
    }
  }
}

TEST(JsonWriterTest, LongRunsEscapeLikeSingleBytes) {
  // Long text is scanned eight bytes at a time: every byte, at every place of such a word, is
  // escaped exactly as it is alone.
  auto inner = [](std::string_view s) {
    std::string out;
    AppendJsonText(out, s);
    return out.substr(1, out.size() - 2);
  };
  for (int b = 0; b < 256; ++b) {
    for (size_t at = 0; at < 9; ++at) {
      std::string text = "abcdefghijklmnopq";
      text[at] = static_cast<char>(b);
      std::string expected;
      for (char c : text) expected += inner(std::string_view(&c, 1));
      EXPECT_EQ(inner(text), expected) << b << " at " << at;
    }
  }
}

TEST(JsonWriterTest, HtmlSafeEncoderKeepsItsEscapes) {
  std::string out;
  AppendJsonString(out, "<a>&\u2028");
  EXPECT_EQ(out, R"("\u003ca\u003e\u0026\u2028")");
}

}  // namespace
}  // namespace corvane::base
