#pragma once
// Libraries opened when they are first needed instead of at start-up. A library and the ones
// it needs in turn, loaded before main, delay the window's first frame; libraries that serve
// only later work (requests, the panel's item, recordings) are opened by that work instead.
// Once open, a library stays open for the life of the process, like a linked one.
#include <dlfcn.h>

#include <expected>
#include <functional>
#include <string>

namespace core {

// Sets `fn` to the function `name` of `lib`, or to null and adds `name` to `missing`.
template <class F>
void take(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (!fn) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

// Opens `soname` (once; later calls find it open) and lets `take_all` take its calls (with
// take); `what` names the library in the reason it cannot be used ("…: … could not be opened:
// …", "… lacks a, b").
std::expected<void, std::string> open_with_calls(
    const char* soname, const std::string& what,
    const std::function<void(void* lib, std::string& missing)>& take_all);

}  // namespace core
