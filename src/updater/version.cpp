/*
 * Parses by peeling the build part off at the first '+', then the pre-release at the first '-',
 * and then demanding exactly three numeric core parts. `compare` orders the numbers, then the
 * pre-release identifiers pair by pair; `is_newer` answers false unless both texts parse.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>

namespace updater {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// A numeric part without a leading zero ("0" itself is fine) that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // A value above 18446744073709551615 makes from_chars report out of range, so it is refused
  // rather than wrapped.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = s.find('.', start);
    // With no dot left, substr(start, npos) takes the rest. Text like "1..2" or a trailing dot
    // yields an empty part, which every caller's check refuses.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // Both are free of leading zeros, so the longer one is the larger number; comparing
    // as text avoids any limit on their size.
    if (a.size() != b.size()) return a.size() <=> b.size();
    // Equal lengths of digits compare as text exactly as numbers do: "10" against "09" never
    // arises, and "10" against "9" is settled by length.
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below any alphanumeric one, so "1" comes before "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  // '+' is cut before '-' is looked for, since build identifiers may hold '-': "1.0.0+a-b" has no
  // pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      if (!identifier_chars(id)) return std::nullopt;
      // Only all-digit identifiers are barred from a leading zero: "01" is refused, "0a" is kept.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release comes after each of its pre-releases.
  if (a.prerelease.empty() != b.prerelease.empty())
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  // With all shared identifiers equal, the shorter list comes first: "alpha" before "alpha.1".
  return a.prerelease.size() <=> b.prerelease.size();
}

bool is_newer(std::string_view offered, std::string_view current) {
  auto o = parse_version(offered);
  auto c = parse_version(current);
  return o && c && compare(*o, *c) > 0;
}

}  // namespace updater
