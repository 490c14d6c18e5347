// Property test of the YAML writer: documents full of awkward text, integers and times read
// back identical through our reader (over the layout scanner and over libyaml, whose events for
// them are the same) and through two independent readers, PyYAML (YAML 1.1) and ruamel.yaml
// (YAML 1.2), with the types of the values included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/process.h"
#include "base/yaml_record.h"
#include "yaml_events.h"

namespace corvane::base::yaml {

// Equality compares the three members in turn, so the single comparison of the decoded Sample with
// the generated one also covers its nested entries.
struct Entry {
  std::string name;
  int64_t number = 0;
  std::string note;
  bool operator==(const Entry&) const = default;
};

struct Sample {
  std::string title;
  Entry head;
  std::vector<Entry> entries;
  Time at;
  std::string text;
  bool operator==(const Sample&) const = default;
};

template <>
struct Schema<Entry> {
  // An empty note is left out of the document, while name and number are written even when empty
  // or zero. The Python checker relies on this: it demands that the "note" key is absent when the
  // expected text is empty.
  static constexpr Field<Entry> fields[] = {
      Member<&Entry::name>("name"),
      Member<&Entry::number>("number"),
      Member<&Entry::note>("note", Omit::kEmpty),
  };
};

template <>
struct Schema<Sample> {
  // The zero time is left out as well, and reading must then give the zero time back. This is the
  // order of keys in the document; the expectation line has its own order, with text ahead of the
  // entries, because the entries vary in number and have to come last.
  static constexpr Field<Sample> fields[] = {
      Member<&Sample::title>("title"),     Member<&Sample::head>("head"),
      Member<&Sample::entries>("entries"), Member<&Sample::at>("at", Omit::kEmpty),
      Member<&Sample::text>("text"),
  };
};

namespace {

namespace fs = std::filesystem;

// Pieces that each trip some rule of plain, quoted or block style.
const char* const kPieces[] = {
    "",
    " ",
    "  ",
    "a",
    "Zq",
    "7",
    "-",
    "0",
    "1.5",
    "1e3",
    "0x1F",
    "0o7",
    "0b1",
    ".inf",
    "-.Inf",
    ".nan",
    "~",
    "null",
    "Null",
    "true",
    "False",
    "yes",
    "No",
    "on",
    "OFF",
    "y",
    "n",
    "<<",
    "=",
    "1:30",
    "_",
    "+",
    ".",
    "0_1",
    "...",
    "---",
    ":",
    ": ",
    " :",
    "#",
    " #",
    "# ",
    "'",
    "\"",
    "\\",
    "- ",
    "?",
    "? ",
    ",",
    "[",
    "]",
    "{",
    "}",
    "&",
    "*",
    "!",
    "|",
    ">",
    "%",
    "@",
    "`",
    "\t",
    "\n",
    "\n\n",
    "\r",
    "\r\n",
    "\x01",
    "\x1b",
    "\x7f",
    "\xc2\xa0",
    "\xc2\x85",
    "\xe2\x80\xa8",
    "\xef\xbb\xbf",
    "\xc3\xa9",
    "\xe6\x9d\xb1\xe4\xba\xac",
    "\xf0\x9f\x99\x82",
    "2024-02-29",
    "2024-02-29T13:04:05Z",
    "2001-12-14 21:59:43.10 -5",
    "10.10.0.1/24",
    "6uesv/Q5NNGsT5GQWHTYpac54W1R6bDKXd9bEx3FyFA=",
};

// Draws random samples from one seeded engine. A draw advances the shared state, so adding,
// removing or reordering draws changes the values that follow and with them the set of documents
// tested.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Joins zero to four pieces, so that rules triggered only by neighbours are reached too: "a", ":
  // " and "#" in a row give "a: #", which a plain scalar cannot hold. About one piece in ten is a
  // random character instead. The result is empty when no piece is drawn or when the pieces drawn
  // are empty.
  std::string text() {
    std::string s;
    int n = pick(0, 4);
    for (int i = 0; i < n; ++i) {
      if (pick(0, 9) == 0) {
        appendRune(s);
      } else {
        // The bounds of pick are inclusive, hence the 1 taken off the size.
        s += kPieces[pick(0, static_cast<int>(std::size(kPieces)) - 1)];
      }
    }
    return s;
  }

  // Two of the six outcomes share the default branch, so a third of the numbers span the full 64
  // bits. The others favour zero, the two ends of the range and small values of either sign.
  int64_t number() {
    switch (pick(0, 5)) {
      case 0:
        return 0;
      case 1:
        return INT64_MIN;
      case 2:
        return INT64_MAX;
      case 3:
        return pick(-1000, 1000);
      default:
        return static_cast<int64_t>(rng_());
    }
  }

  Time time() {
    // One time in five is the zero time, to exercise a document without the "at" key.
    if (pick(0, 4) == 0) return Time{};
    Time t;
    // Seconds from the start of 1900 to the start of 2100 in UTC. That stays well inside the years
    // 1 to 9999 that Python's datetime can hold, whatever the offset.
    t.unix = std::uniform_int_distribution<int64_t>(-2208988800, 4102444800)(rng_);
    t.nanos = pick(0, 2) == 0 ? 0 : pick(0, 999999999);
    // A whole number of minutes turned into seconds, at most 23:59 either way, so ±86340. RFC 3339
    // offsets have no seconds part and could not carry anything finer.
    t.offset = pick(0, 2) == 0 ? 0 : pick(-23 * 60 - 59, 23 * 60 + 59) * 60;
    return t;
  }

  // Braces fix the evaluation order from left to right, so name, number and note take their draws
  // in the same order under any compiler. Parentheses would not promise that.
  Entry entry() { return Entry{text(), number(), text()}; }

  Sample sample() {
    Sample s{text(), entry(), {}, time(), text()};
    int n = pick(0, 3);
    for (int i = 0; i < n; ++i) s.entries.push_back(entry());
    return s;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Any Unicode scalar value, control characters and non-characters included.
  void appendRune(std::string& s) {
    char32_t r;
    do {
      // The upper bound is itself drawn, so half of the attempts stay within the one- and two-byte
      // characters. Starting at 1 keeps NUL out, and the loop draws again on surrogates, which
      // have no UTF-8 form.
      r = static_cast<char32_t>(pick(1, pick(0, 1) ? 0x7FF : 0x10FFFF));
    } while (r >= 0xD800 && r <= 0xDFFF);
    if (r < 0x80) {
      s += static_cast<char>(r);
    } else if (r < 0x800) {
      // Two bytes carry 5 and 6 bits: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      s += static_cast<char>(0xC0 | (r >> 6));
      s += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      s += static_cast<char>(0xE0 | (r >> 12));
      s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      // Four bytes carry 3, 6, 6 and 6 bits: U+1F642 becomes F0 9F 99 82.
      s += static_cast<char>(0xF0 | (r >> 18));
      s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  std::mt19937_64 rng_;
};

// Gives "x6162" for "ab" and "x" for the empty string. The texts may hold spaces and line breaks,
// which would break the one-line, space-separated format if written raw.
std::string hex(const std::string& s) {
  static const char* const digits = "0123456789abcdef";
  std::string out = "x";  // never empty, so that the fields stay separable
  // The unsigned type matters: a byte from 0x80 up could be negative as a plain char and would
  // index before the digits.
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One line per document: what each reader must find, strings in hex.
std::string expectation(const Sample& s) {
  auto entry = [](const Entry& e) {
    return hex(e.name) + " " + std::to_string(e.number) + " " + hex(e.note);
  };
  std::string line = hex(s.title) + " " + entry(s.head) + " ";
  // The two numbers are separate and not a decimal fraction: 5000 nanoseconds after second 1 is
  // written "1.5000". The checker splits at the dot and adds them, which also works for seconds
  // before 1970, where the nanoseconds still count forward.
  line += s.at.IsZero() ? "-" : std::to_string(s.at.unix) + "." + std::to_string(s.at.nanos);
  line += ' ';
  // Title is field 0, head fields 1 to 3, the time 4, the text 5 and the count 6. The entries
  // follow from field 7 in threes, which is how the checker computes its index 7 + 3 * i.
  line += hex(s.text) + " " + std::to_string(s.entries.size());
  for (const Entry& e : s.entries) {
    line += ' ';
    line += entry(e);
  }
  return line + "\n";
}

// Loads every document with PyYAML's and ruamel's pure-Python safe loaders and compares.
constexpr const char* kChecker = R"PY(
import datetime, os, sys
import yaml
from ruamel.yaml import YAML

ruamel = YAML(typ="safe", pure=True)
folder = sys.argv[1]
expected = open(os.path.join(folder, "expected.txt")).read().splitlines()

def text(h):
    return bytes.fromhex(h[1:]).decode("utf-8")

def check(doc, want, where):
    fields = want.split(" ")
    def same_text(value, h, what):
        assert type(value) is str, (where, what, type(value), value)
        assert value == text(h), (where, what, value, text(h))
    def same_int(value, n, what):
        assert type(value) is int, (where, what, type(value), value)
        assert value == int(n), (where, what, value, n)
    def same_entry(e, at):
        same_text(e["name"], fields[at], "name")
        same_int(e["number"], fields[at + 1], "number")
        if fields[at + 2] == "x":
            assert "note" not in e, (where, e)
        else:
            same_text(e["note"], fields[at + 2], "note")
    same_text(doc["title"], fields[0], "title")
    same_entry(doc["head"], 1)
    if fields[4] == "-":
        assert "at" not in doc, where
    else:
        t = doc["at"]
        assert isinstance(t, datetime.datetime), (where, type(t), t)
        if t.tzinfo is None:
            t = t.replace(tzinfo=datetime.timezone.utc)
        seconds, nanos = fields[4].split(".")
        want_t = (datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
                  + datetime.timedelta(seconds=int(seconds), microseconds=int(nanos) // 1000))
        # Readers keep microseconds, some truncating and some rounding the nanoseconds.
        assert abs(t - want_t) <= datetime.timedelta(microseconds=1), (where, t, want_t)
    same_text(doc["text"], fields[5], "text")
    n = int(fields[6])
    assert type(doc["entries"]) is list and len(doc["entries"]) == n, (where, doc["entries"])
    for i in range(n):
        same_entry(doc["entries"][i], 7 + 3 * i)

failures = 0
for i, want in enumerate(expected):
    raw = open(os.path.join(folder, "doc%d.yaml" % i), encoding="utf-8").read()
    for name, load in (("pyyaml", lambda: yaml.load(raw, Loader=yaml.SafeLoader)),
                       ("ruamel", lambda: ruamel.load(raw))):
        try:
            check(load(), want, "%s doc%d" % (name, i))
        except Exception as e:
            failures += 1
            if failures <= 5:
                print("%s doc%d: %r\n%s" % (name, i, e, raw))
print("%d documents, %d failures" % (len(expected), failures))
)PY";

TEST(YamlRoundTripTest, OurReaderAndTwoIndependentOnesReadBackWhatWeWrite) {
  char tmpl[] = "/tmp/corvane-yaml-rt-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A fixed seed makes a failing document come up again on the next run.
  Generator gen(20240229);
  std::ofstream expected(dir + "/expected.txt", std::ios::binary);
  constexpr int kDocuments = 300;
  for (int i = 0; i < kDocuments; ++i) {
    Sample s = gen.sample();
    auto text = Encode(s);
    ASSERT_TRUE(text) << text.error().Message();
    // Whatever the writer produces has to lie within the layout scanner's subset of YAML, so a
    // refusal here is a failure even if libyaml would accept the text.
    auto layout = LayoutEvents(*text);
    ASSERT_TRUE(layout) << "outside the layout:\n" << *text;
    ASSERT_EQ(*layout, LibyamlEvents(*text)) << *text;
    for (Engine engine : {Engine::kLayout, Engine::kLibyaml}) {
      // A new Sample for each engine, so that a key left out of the document is compared with the
      // default and not with a value left from the previous engine.
      Sample back;
      Reader r(*text, {}, engine);
      auto read = Decode(r, back);
      ASSERT_TRUE(read) << read.error().Message() << "\n" << *text;
      ASSERT_EQ(back, s) << *text;
    }
    // The temporary stream is closed at the end of this statement, so the document is complete on
    // disk before Python opens it.
    std::ofstream(dir + "/doc" + std::to_string(i) + ".yaml", std::ios::binary) << *text;
    expected << expectation(s);
  }
  // Flushes the last expectations; without it the checker could read a shortened list.
  expected.close();
  auto checked =
      RunProcess({"/usr/bin/python3", {"-c", kChecker, dir}, std::nullopt, Output::kCapture});
  fs::remove_all(dir);
  ASSERT_TRUE(checked) << checked.error().Message();
  // The whole output is compared, so a failure report printed before the summary breaks the match
  // too, and a checker that dies before its summary cannot pass.
  EXPECT_EQ(checked->out, std::to_string(kDocuments) + " documents, 0 failures\n") << checked->err;
}

}  // namespace
}  // namespace corvane::base::yaml
