/*
 * Tests the strict JSON reader and its helpers. parse_strict must refuse duplicate keys, trailing
 * text, byte order marks, bad UTF-8, lone surrogates, non-standard numbers and nesting past a
 * depth limit, and accept standard documents with the values nlohmann reads. The typed accessors
 * are checked at the exact edges of their integer ranges, dump for compact output that replaces
 * invalid UTF-8, and a seeded random mutation run checks that every input either fails cleanly or
 * round-trips.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/strict.h"

namespace {

using Json = nlohmann::json;

// Makes `depth` levels of arrays or of {"k": objects, the latter ending in 0, with closers only
// when asked; nested(2, true, '{') is {"k":{"k":0}}, nested(3, false) is "[[[".
std::string nested(std::size_t depth, bool close, char open = '[') {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"k\":";
  if (open == '{') text += "0";
  if (close) {
    for (std::size_t i = 0; i < depth; ++i) text += open == '[' ? ']' : '}';
  }
  return text;
}

struct BadCase {
  const char* name;
  std::string text;
};

class StrictRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(StrictRefuses, Input) {
  auto r = json::parse_strict(GetParam().text);
  // The message, with its dereference, is built only when the check fails, that is only when r
  // holds a value.
  EXPECT_FALSE(r.has_value()) << "accepted: " << json::dump(*r);
  if (!r) {
    EXPECT_FALSE(r.error().text.empty());
  }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, StrictRefuses,
    ::testing::Values(
        BadCase{"DuplicateKey", R"({"a":1,"a":2})"},
        BadCase{"DuplicateKeyAfterOthers", R"({"a":1,"b":2,"a":1})"},
        BadCase{"DuplicateKeyNested", R"({"a":{"b":1,"b":1}})"},
        BadCase{"DuplicateKeyInArrayElement", R"([{"x":1},{"y":[{"k":1,"k":[]}]}])"},
        BadCase{"DuplicateKeyViaEscape", R"({"a":1,"\u0061":2})"},
        BadCase{"TrailingText", R"({"a":1} x)"},
        BadCase{"TwoValues", "{} {}"},
        BadCase{"TwoNumbers", "1 2"},
        BadCase{"TrailingBrace", "{}}"},
        BadCase{"Bom", "\xEF\xBB\xBF{}"},
        BadCase{"BomAfterSpace", " \xEF\xBB\xBF{}"},
        BadCase{"PartialBom", "\xEF\xBB{}"},
        BadCase{"NulAfterValue", "{}\0"s},
        BadCase{"NulThenJunk", "{}\0junk"s},
        BadCase{"OnlyNul", "\0"s},
        BadCase{"InvalidUtf8InString", "\"a\xFF\""},
        BadCase{"InvalidUtf8InKey", "{\"\xC3\x28\":1}"},
        BadCase{"OverlongUtf8", "\"\xC0\xAF\""},
        BadCase{"EncodedSurrogate", "\"\xED\xA0\x80\""},
        BadCase{"TruncatedUtf8", "\"\xE2\x82\""},
        BadCase{"AboveUnicodeRange", "\"\xF4\x90\x80\x80\""},
        BadCase{"Utf8OutsideString", "\xC3\xA9"},
        BadCase{"NoBreakSpaceAsWhiteSpace", "\xC2\xA0{}"},
        BadCase{"FormFeedAsWhiteSpace", "\f{}"},
        BadCase{"LoneHighSurrogate", R"("\uD800")"},
        BadCase{"LoneLowSurrogate", R"("\uDC00")"},
        BadCase{"HighSurrogateThenLetter", R"("\uD800\u0041")"},
        BadCase{"ReversedSurrogates", R"("\uDC00\uD800")"},
        BadCase{"Empty", ""},
        BadCase{"OnlyWhiteSpace", " \t\r\n"},
        BadCase{"LeadingPlus", "+1"},
        BadCase{"LeadingZero", "01"},
        BadCase{"BareFraction", ".5"},
        BadCase{"EmptyFraction", "1."},
        BadCase{"EmptyExponent", "1e"},
        BadCase{"NaN", "NaN"},
        BadCase{"Infinity", "Infinity"},
        BadCase{"MinusInfinity", "-Infinity"},
        BadCase{"FloatOverflow", "1e400"},
        BadCase{"TrailingCommaArray", "[1,]"},
        BadCase{"TrailingCommaObject", R"({"a":1,})"},
        BadCase{"UnquotedKey", "{a:1}"},
        BadCase{"SingleQuotes", "'a'"},
        BadCase{"LineComment", "// c\n1"},
        BadCase{"BlockComment", "/**/1"},
        BadCase{"ControlCharInString", "\"a\x01\""},
        BadCase{"BadEscape", R"("\x41")"},
        BadCase{"TruncatedLiteral", "tru"},
        BadCase{"Unclosed", R"({"a":[1,2)"},
        BadCase{"DepthMaxPlusOneArrays", nested(json::MAX_DEPTH + 1, true)},
        BadCase{"DepthMaxPlusOneObjects", nested(json::MAX_DEPTH + 1, true, '{')}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality alone would let an integer match a float of equal value, so the test also compares the
// number kind.
struct GoodCase {
  const char* name;
  std::string text;
  Json expected;
};

class StrictAccepts : public ::testing::TestWithParam<GoodCase> {};

TEST_P(StrictAccepts, Input) {
  auto r = json::parse_strict(GetParam().text);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, GetParam().expected);
  EXPECT_EQ(r->is_number_float(), GetParam().expected.is_number_float());
}

// Integers beyond the 64-bit ranges still parse, as floats, and "-0" reads as the integer 0.
INSTANTIATE_TEST_SUITE_P(
    Table, StrictAccepts,
    ::testing::Values(
        GoodCase{"Nested", " {\"a\":[1,2,{\"b\":null}],\"c\":\"d\"} \r\n\t",
                 Json{{"a", {1, 2, {{"b", nullptr}}}}, {"c", "d"}}},
        GoodCase{"Zero", "0", Json(0)},
        GoodCase{"MinusZero", "-0", Json(0)},
        GoodCase{"EmptyString", R"("")", Json("")},
        GoodCase{"EmptyArray", "[]", Json::array()},
        GoodCase{"EmptyObject", "{}", Json::object()},
        GoodCase{"True", "true", Json(true)},
        GoodCase{"Null", "null", Json(nullptr)},
        GoodCase{"SurrogatePair", R"("\uD83D\uDE00")", Json("\xF0\x9F\x98\x80")},
        GoodCase{"Utf8", "\"caf\xC3\xA9\"", Json("caf\xC3\xA9")},
        GoodCase{"EscapedNul", R"("a\u0000b")", Json("a\0b"s)},
        GoodCase{"KeysDifferingInCase", R"({"a":1,"A":2})", Json{{"a", 1}, {"A", 2}}},
        GoodCase{"EmptyKey", R"({"":1})", Json{{"", 1}}},
        GoodCase{"SameKeyInSiblingObjects", R"([{"k":1},{"k":2}])",
                 Json{{{"k", 1}}, {{"k", 2}}}},
        GoodCase{"SameKeyParentAndChild", R"({"k":{"k":1}})", Json{{"k", {{"k", 1}}}}},
        GoodCase{"Float", "-1.5e-3", Json(-1.5e-3)},
        GoodCase{"AboveU64IsFloat", "18446744073709551616", Json(18446744073709551616.0)},
        GoodCase{"BelowI64IsFloat", "-9223372036854775809", Json(-9223372036854775809.0)}),
    [](const auto& info) { return std::string(info.param.name); });

// The second argument is the depth limit, counted in containers: "[[[]]]" has depth 3 and passes
// at 3, four levels fail, {"a":[{"b":1}]} is depth 3 and fails at 2, and a scalar needs depth 0.
TEST(StrictDepth, LimitIsInclusive) {
  EXPECT_TRUE(json::parse_strict(nested(json::MAX_DEPTH, true)).has_value());
  EXPECT_TRUE(json::parse_strict(nested(json::MAX_DEPTH, true, '{')).has_value());
  EXPECT_TRUE(json::parse_strict("[[[]]]", 3).has_value());
  EXPECT_FALSE(json::parse_strict("[[[[]]]]", 3).has_value());
  EXPECT_FALSE(json::parse_strict(R"({"a":[{"b":1}]})", 2).has_value());
  EXPECT_TRUE(json::parse_strict("1", 0).has_value());
  EXPECT_FALSE(json::parse_strict("[]", 0).has_value());
}

TEST(StrictDepth, HugeNestingFailsWithoutExhaustingTheStack) {
  // 100000 levels are refused whether left open or closed.
  EXPECT_FALSE(json::parse_strict(std::string(100000, '[')).has_value());
  auto balanced = nested(100000, true);
  EXPECT_FALSE(json::parse_strict(balanced).has_value());
  EXPECT_FALSE(json::parse_strict(nested(100000, true, '{')).has_value());
}

// The expected result of each accessor, nullopt where it must refuse.
struct Ints {
  const char* text;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<std::uint32_t> u32;
};

constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

class TypedAccessors : public ::testing::TestWithParam<Ints> {};

TEST_P(TypedAccessors, ParsedNumber) {
  const auto& c = GetParam();
  auto v = json::parse_strict(c.text);
  ASSERT_TRUE(v.has_value()) << c.text;
  EXPECT_EQ(json::as_i64(*v), c.i64) << c.text;
  EXPECT_EQ(json::as_u64(*v), c.u64) << c.text;
  EXPECT_EQ(json::as_u32(*v), c.u32) << c.text;
}

// u32 stops at 4294967295, i64 and u64 at their own limits; anything written with a fraction or an
// exponent, even "5.0", is refused, as are strings, booleans, null and arrays.
INSTANTIATE_TEST_SUITE_P(
    Table, TypedAccessors,
    ::testing::Values(Ints{"0", 0, 0u, 0u}, Ints{"-0", 0, 0u, 0u}, Ints{"5", 5, 5u, 5u},
                      Ints{"-1", -1, {}, {}}, Ints{"5.0", {}, {}, {}},
                      Ints{"1e2", {}, {}, {}}, Ints{"1E0", {}, {}, {}},
                      Ints{"4294967295", 4294967295, 4294967295u, 4294967295u},
                      Ints{"4294967296", 4294967296, 4294967296u, {}},
                      Ints{"9223372036854775807", kI64Max, std::uint64_t(kI64Max), {}},
                      Ints{"9223372036854775808", {}, std::uint64_t(kI64Max) + 1, {}},
                      Ints{"-9223372036854775808", kI64Min, {}, {}},
                      Ints{"18446744073709551615", {}, kU64Max, {}},
                      Ints{"18446744073709551616", {}, {}, {}},
                      Ints{"-9223372036854775809", {}, {}, {}}, Ints{R"("5")", {}, {}, {}},
                      Ints{"true", {}, {}, {}}, Ints{"null", {}, {}, {}},
                      Ints{"[5]", {}, {}, {}}));

TEST(TypedAccessors, ValuesBuiltInCode) {
  // Values made in code carry nlohmann's signed kind even when positive.
  EXPECT_EQ(json::as_u32(Json(7)), 7u);
  // Negatives have no u64 value, a u64 above the i64 range has no i64 value, and a float has none
  // even when integral.
  EXPECT_EQ(json::as_u64(Json(-7)), std::nullopt);
  EXPECT_EQ(json::as_i64(Json(kU64Max)), std::nullopt);
  EXPECT_EQ(json::as_u32(Json(7.0)), std::nullopt);
}

TEST(Dump, CompactAndReplacesInvalidUtf8) {
  Json v = {{"b", "x\xFFy"}, {"a", {1, 2}}};
  std::string out;
  ASSERT_NO_THROW(out = json::dump(v));
  // Compact, with the invalid byte replaced by U+FFFD, EF BF BD in UTF-8.
  EXPECT_EQ(out, "{\"a\":[1,2],\"b\":\"x\xEF\xBF\xBDy\"}");

  nlohmann::ordered_json o;
  o["z"] = "\xC3";
  o["a"] = true;
  ASSERT_NO_THROW(out = json::dump(o));
  // ordered_json keeps insertion order, so "z" stays before "a"; the lone lead byte is replaced
  // too.
  EXPECT_EQ(out, "{\"z\":\"\xEF\xBF\xBD\",\"a\":true}");
}

// Random byte mutations of valid documents: the reader never throws or crashes, and what it
// accepts is what nlohmann's plain parser reads and survives a write and a second read.
TEST(StrictMutation, NeverThrowsAndAcceptedValuesRoundTrip) {
  // The seeds cover nesting, escapes, both 64-bit extremes and multibyte UTF-8.
  const std::vector<std::string> seeds = {
      R"({"enabled":true,"minutes":15})",
      R"([true,30])",
      R"({"a":[1,-2,3.5e2,{"b":null,"c":"d\u00e9\n"}],"e":{"f":[[],{}]},"g":18446744073709551615})",
      "{\"thread\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"n\":-9223372036854775808,\"x\":[false,0.25]}",
  };
  // Mostly JSON syntax bytes, plus byte order mark and invalid bytes, so inserts often reach deep
  // parser paths.
  const std::string alphabet = "{}[]\",:0123456789-+.eE \\tnrufalsu\xC3\xA9\xFF\xEF\xBB\xBF";
  // A fixed seed makes every run use the same inputs.
  std::mt19937 rng(20240611);
  // Uniform in [0, n - 1]; each caller passes n of at least 1.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

  int accepted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(seeds.size())];
    int mutations = 1 + static_cast<int>(pick(4));
    for (int m = 0; m < mutations; ++m) {
      std::size_t at = text.empty() ? 0 : pick(text.size());
      switch (pick(5)) {
        case 0:  // flip a bit
          if (!text.empty()) text[at] = static_cast<char>(text[at] ^ (1 << pick(8)));
          break;
        case 1:  // insert a significant byte
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]);
          break;
        case 2:  // insert any byte
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(pick(256)));
          break;
        case 3:  // delete a range
          // at is below the size, so the range is 1 to min(8, bytes left) and never runs past the
          // end.
          if (!text.empty()) text.erase(at, 1 + pick(std::min<std::size_t>(8, text.size() - at)));
          break;
        case 4: {  // duplicate a range
          if (text.empty()) break;
          std::size_t len = 1 + pick(std::min<std::size_t>(16, text.size() - at));
          std::string chunk = text.substr(at, len);
          // The copy may go anywhere, the end included, hence size() + 1.
          text.insert(pick(text.size() + 1), chunk);
          break;
        }
      }
    }

    // Starts as an error so it has a value before the assignment inside the macro.
    std::expected<Json, json::Error> r = std::unexpected(json::Error{});
    ASSERT_NO_THROW(r = json::parse_strict(text)) << text;
    if (!r) {
      ++refused;
      continue;
    }
    ++accepted;
    Json plain;
    // What the strict reader accepts must also pass nlohmann's own parser with the same value.
    ASSERT_NO_THROW(plain = Json::parse(text)) << text;
    ASSERT_EQ(plain, *r) << text;
    // Writing the accepted value and reading it back strictly must give the value again.
    auto again = json::parse_strict(json::dump(*r));
    ASSERT_TRUE(again.has_value()) << json::dump(*r);
    ASSERT_EQ(*again, *r) << text;
  }
  // Both paths must have been exercised for the property to mean anything.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
