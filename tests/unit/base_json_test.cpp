// Tests of the JSON encoder (HTML-safe escapes) and the field decoder.
#include <gtest/gtest.h>

#include <array>

#include "base/json.h"

namespace corvane::base {
namespace {

// Pins the exact bytes the encoder produces and which texts the field decoder takes or refuses.
// Encoder cases append to a string the test owns or build a whole object. The two decoder tests
// share decode, which binds two fields to a local record and hands back that record or the error,
// so a field the text never sets shows up as an empty string.
TEST(JsonEncodeTest, CompactHtmlSafe) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"nl\ncr\rtab\t\x01\x1f\x7f", R"("nl\ncr\rtab\t\u0001\u001f)"
                                    "\x7f\""},
      {"Zürich 東京 🙂", R"("Zürich 東京 🙂")"},
      {"ls\u2028ps\u2029", R"("ls\u2028ps\u2029")"},
      {"bad\xff\xc0\x80"
       "end",
       R"("bad\ufffd\ufffd\ufffdend")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want) << in;
  }
  // Members keep the order given rather than being sorted, and the text ends with a newline even
  // for an empty object.
  EXPECT_EQ(EncodeJsonObject({{"token", "t"}, {"id", "i"}, {"status", "pending"}}),
            "{\"token\":\"t\",\"id\":\"i\",\"status\":\"pending\"}\n");
  EXPECT_EQ(EncodeJsonObject({}), "{}\n");
}

struct Decoded {
  std::string name, key;
};

Result<Decoded> decode(std::string_view text) {
  Decoded d;
  // The table points into d, so d must stay alive until DecodeJsonFields has written through these
  // pointers.
  const std::array<JsonField, 2> fields = {{{"name", &d.name}, {"public_key", &d.key}}};
  if (auto s = DecodeJsonFields(text, fields); !s) return Fail(s.error());
  return d;
}

TEST(JsonDecodeTest, Accepted) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {R"({"name":"a","public_key":"k"})", "a", "k"},
      {R"({"NAME":"a","Public_Key":"k"})", "a", "k"},
      {R"({"name":"a","NAME":"b"})", "b", ""},   // later wins, whatever its case
      {R"({"name":"a","name":null})", "a", ""},  // null leaves the field as it is
      {"null", "", ""},
      {"  {}  ", "", ""},
      {R"({"other":[1,{"name":2}],"x":{"y":[]},"name":"a"})", "a", ""},
      {R"({"name":"a"} trailing [garbage)", "a", ""},  // nothing after the first value is read
      {R"({"name":"a"}{"name":"b"})", "a", ""},
      {R"({"name":"\u003c\u00e9\n"})", "<é\n", ""},
      {"{\"public_\u212aey\":\"k\",\"\u017fubnet\":\"x\"}", "", "k"},  // Kelvin sign folds to k
  };
  for (const auto& [text, name, key] : cases) {
    auto d = decode(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().Message();
    EXPECT_EQ(d->name, name) << text;
    EXPECT_EQ(d->key, key) << text;
  }
}

// Blank text is an error, although a bare null is accepted above as an object that sets nothing.
TEST(JsonDecodeTest, Refused) {
  const std::string cases[] = {
      "",
      "   ",
      "[]",
      R"("name")",
      "1",
      "true",
      "{",
      R"({"name":"a")",
      R"({"name":1})",
      R"({"name":true})",
      R"({"name":{}})",
      R"({"name":["a"]})",
      R"({name:"a"})",
      "{\"name\":\"\xff\"}",           // invalid UTF-8
      R"({"name":"\ud800"})",          // lone surrogate
      "\xEF\xBB\xBF{\"name\":\"a\"}",  // byte order mark
      "{\"name\":\"a\x01\"}",          // raw control character
      R"(/*c*/{"name":"a"})",
  };
  for (const std::string& text : cases) EXPECT_FALSE(decode(text).has_value()) << text;
}

}  // namespace
}  // namespace corvane::base
