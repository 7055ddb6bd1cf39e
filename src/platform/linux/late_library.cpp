#include "platform/linux/late_library.h"

namespace linux_adapters {

std::expected<void*, std::string> open_library(const char* soname) {
  // Local: its symbols are reached through the handle only and take no part in the lookups
  // of the libraries loaded after it.
  if (void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return lib;
  const char* why = dlerror();
  return std::unexpected(std::string(soname) + " could not be opened: " + (why ? why : "unknown error"));
}

}  // namespace linux_adapters
