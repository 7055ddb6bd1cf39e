#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(Utf8, WellFormedOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong
      {"\xE0\x80\xAF", false},                         // overlong
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xE2\x82", false},                             // cut short
      {"\x80", false},                                 // a lone continuation
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(core::valid_utf8(text), valid) << text;
}

TEST(Utf8, MadeValidOneReplacementPerMaximalSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xE2\x82", R},                             // one cut-short sequence, one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xFF\xFE", R + R},                         // bytes that start nothing: one each
      {"\xC0\xAF", R + R},                         // an overlong lead starts nothing
      {"\xED\xA0\x80", R + R + R},                  // a surrogate's second byte is out of range
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"\x80\x80", R + R},
  };
  for (const auto& [text, fixed] : cases) EXPECT_EQ(core::make_valid_utf8(text), fixed) << text;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(core::trim_white_space(" \t\n\xC2\xA0" "a b\xE2\x80\xA8\xE3\x80\x80"), "a b");
  EXPECT_EQ(core::trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // a zero-width space is no white space
  EXPECT_EQ(core::trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(core::trim_white_space(" \n "), "");
}


}  // namespace
