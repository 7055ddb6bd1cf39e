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


}  // namespace
