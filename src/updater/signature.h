#pragma once
// The update signature: a minisign public key and `.minisig` file, checked with OpenSSL.
// Only prehashed signatures ("ED": Ed25519 over BLAKE2b-512 of the package) are accepted, and
// the signed trusted comment must name the version the feed offers, so that an old signed
// package cannot be replayed as a newer one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace updater {

// A larger signature file is refused before it is read.
inline constexpr std::size_t MAX_SIGNATURE_FILE = 4096;

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};  // over BLAKE2b-512 of the package
  std::string trusted_comment;               // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` + `trusted_comment`
};

// The `.pub` text: "untrusted comment: …", then base64 of "Ed", the key id and the key.
std::expected<PublicKey, std::string> read_public_key(std::string_view pub_text);
// The form the build setting holds: base64 of the whole `.pub` text.
std::expected<PublicKey, std::string> read_public_key_base64(std::string_view encoded);

// The `.minisig` text, read but not verified. A legacy "Ed" signature is refused here.
std::expected<Signature, std::string> read_signature(std::string_view minisig_text);

// Whether `package` is signed by `key` and the trusted comment states `version`. Each failure
// says which check failed.
std::expected<void, std::string> verify(const PublicKey& key, std::string_view package,
                                        std::string_view minisig_text, std::string_view version);

}  // namespace updater
