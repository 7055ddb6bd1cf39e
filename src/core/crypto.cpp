#include "core/crypto.h"

#include "core/late_library.h"

namespace core::crypto {

#define VELSOR_CRYPTO_DEFINE(name) decltype(&::name) name = nullptr;
VELSOR_CRYPTO_CALLS(VELSOR_CRYPTO_DEFINE)
#undef VELSOR_CRYPTO_DEFINE

const std::expected<void, std::string>& open() {
  // The library libcurl is built on too: one copy in the process, whoever opens it first.
  static const auto opened =
      open_with_calls("libcrypto.so.3", "the cryptography library", [](void* lib, std::string& missing) {
#define VELSOR_CRYPTO_TAKE(name) take(lib, #name, name, missing);
        VELSOR_CRYPTO_CALLS(VELSOR_CRYPTO_TAKE)
#undef VELSOR_CRYPTO_TAKE
      });
  return opened;
}

}  // namespace core::crypto
