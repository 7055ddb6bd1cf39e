#include "core/utf8.h"

#include <utility>

namespace core {

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

std::string make_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (std::size_t n = utf8_sequence_length(s)) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    // How far the bytes go as the start of a well-formed sequence: that much is one U+FFFD.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t taken = 1;
    while (taken < n && taken < s.size()) {
      unsigned char next = b(taken);
      if (taken == 1 ? (next < lo || next > hi) : (next < 0x80 || next > 0xBF)) break;
      ++taken;
    }
    out += "\xEF\xBF\xBD";
    s.remove_prefix(taken);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

namespace {

// The code point at the start of `s` and its length; a byte that starts no character is
// taken alone, as no white space.
std::pair<char32_t, std::size_t> first_char(std::string_view s) {
  std::size_t n = core::utf8_sequence_length(s);
  if (n == 0) return {0xFFFD, 1};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  char32_t c = n == 1 ? b(0) : n == 2 ? b(0) & 0x1F : n == 3 ? b(0) & 0x0F : b(0) & 0x07;
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (b(i) & 0x3F);
  return {c, n};
}

// Unicode's White_Space property.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = first_char(s);
    if (!is_white(c)) break;
    s.remove_prefix(n);
  }
  // From the end: step back to the start of the last character.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [c, n] = first_char(s.substr(start));
    if (start + n != s.size() || !is_white(c)) break;
    s.remove_suffix(n);
  }
  return s;
}


}  // namespace core
