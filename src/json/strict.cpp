#include "json/strict.h"

#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace json {
namespace {

using Json = nlohmann::json;

// Builds the value as nlohmann's own DOM parser does, but refuses what that one lets through:
// a repeated key (it keeps the last) and nesting beyond the limit (it has none).
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(string_t& k) {
    auto& members = open_.back()->get_ref<Json::object_t&>();
    auto [it, inserted] = members.try_emplace(std::move(k));
    // The key is not quoted back: the text may be logged, and the input may hold secrets.
    if (!inserted) return fail("repeated key");
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  // nlohmann's own text quotes the last token read, which may be part of a secret.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    return fail("invalid JSON at byte " + std::to_string(position));
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Places a finished value where the parser is: the root, the next array element, or the
  // member whose key came last.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& items = top.get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  template <class T>
  bool put(T&& v) {
    place(Json(std::forward<T>(v)));
    return true;
  }
  bool open(Json::value_t kind) {
    // Refused before the container exists, so no input can build deeper than the limit.
    if (open_.size() >= max_depth_) return fail("nesting deeper than " + std::to_string(max_depth_));
    open_.push_back(place(Json(kind)));
    return true;
  }

  std::size_t max_depth_;
  Json root_;
  // The containers still open, outermost first. Pointers stay valid: a parent only grows
  // after the child pointed to has been closed (and popped).
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, Error> parse_strict(std::string_view text, std::size_t max_depth) {
  // nlohmann skips a leading byte-order mark silently, and takes a NUL byte for the end of the
  // input, so "{}\0junk" would pass: both are refused here.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error{"byte-order mark"});
  if (text.find('\0') != std::string_view::npos) return std::unexpected(Error{"NUL byte"});
  try {
    Builder builder(max_depth);
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                        nlohmann::json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    if (!ok) {
      return std::unexpected(Error{builder.error().empty() ? "invalid JSON" : builder.error()});
    }
    return builder.take();
  } catch (const std::exception& e) {
    return std::unexpected(Error{e.what()});
  }
}

std::optional<std::int64_t> as_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return {};
}

std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return {};
    return static_cast<std::uint64_t>(i);
  }
  return {};
}

std::optional<std::uint32_t> as_u32(const nlohmann::json& v) {
  auto u = as_u64(v);
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return {};
  return static_cast<std::uint32_t>(*u);
}

std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace json
