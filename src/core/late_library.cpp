#include "core/late_library.h"

namespace core {
namespace {

std::expected<void*, std::string> open_library(const char* soname) {
  // Local: its symbols are reached through the handle only and take no part in the lookups
  // of the libraries loaded after it.
  if (void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return lib;
  const char* why = dlerror();
  return std::unexpected(std::string(soname) + " could not be opened: " + (why ? why : "unknown error"));
}

}  // namespace

std::expected<void, std::string> open_with_calls(
    const char* soname, const std::string& what,
    const std::function<void(void* lib, std::string& missing)>& take_all) {
  auto lib = open_library(soname);
  if (!lib) return std::unexpected(what + ": " + lib.error());
  std::string missing;
  take_all(*lib, missing);
  if (!missing.empty()) return std::unexpected(what + " lacks " + missing);
  return {};
}

}  // namespace core
