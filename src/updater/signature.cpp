/*
 * Reads minisign public keys and signature files and checks a downloaded package against them.
 * Text is split into lines by lines_of, and key and signature lines are decoded by a strict base64
 * reader whose output sizes are then checked against the minisign layouts. verify parses the
 * signature from its text again and matches key ids. It then checks the Ed25519 signature over the
 * package's BLAKE2b-512 digest, then the global signature over the signature bytes plus the
 * trusted comment. Last, it requires the trusted comment to name the version. Crypto calls go
 * through core::crypto, and any failure there reads as a failed check.
 */
#include "updater/signature.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/crypto.h"

namespace updater {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// Strict base64 with padding: no white space, no stray characters, and no set bits in the
// padding, so one text has one reading.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view s) {
  // Empty input, or a length that is not a multiple of four, is refused, so every group holds four
  // characters.
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The count of trailing '=' decides how many final characters the loop skips; a third '=', or
  // one earlier in the text, reaches value() in the loop and fails.
  std::size_t pad = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  std::uint32_t acc = 0;
  // Each character adds six bits and every fourth one emits three bytes. Example "QQ==": pad is 2,
  // the loop takes 'Q' and 'Q' (16 each), and acc becomes 16<<6|16 = 1040.
  for (std::size_t i = 0; i < s.size() - pad; ++i) {
    int v = value(s[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // Two padding characters leave 12 bits: the top 8 are the byte and the low 4 must be zero. For
  // "QQ==", 1040 & 0xF is 0 and 1040 >> 4 gives the single byte 65.
  if (pad == 2) {
    if (acc & 0xF) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (pad == 1) {
    // One padding character leaves 18 bits: two bytes plus 2 low bits that must be zero.
    if (acc & 0x3) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

// The text's lines, split at '\n'; one final '\n' ends the last line rather than starting an
// empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Example "a\n\nb\n" gives "a", "", "b": an empty line in the middle is kept, and the final
    // newline only ends "b".
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, const std::vector<std::uint8_t>& from,
               std::size_t offset) {
  // The caller must have made sure from.size() is at least offset + N; the exact size checks in
  // read_public_key and read_signature do this.
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, to.begin());
}

namespace crypto = core::crypto;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(crypto::EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(crypto::EVP_MD_CTX_free)>;

bool ed25519_verifies(const PublicKey& key, const std::uint8_t* sig, const std::uint8_t* msg,
                      std::size_t len) {
  // A crypto library that cannot be opened makes this false, so it reads as a signature that does
  // not verify.
  if (!crypto::open()) return false;
  PkeyPtr pkey(crypto::EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(),
                                                   key.key.size()),
               crypto::EVP_PKEY_free);
  MdCtxPtr ctx(crypto::EVP_MD_CTX_new(), crypto::EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // Ed25519 hashes by itself: no digest is named.
  if (crypto::EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // The signature length is fixed at 64 bytes, the Ed25519 size; both callers pass 64-byte
  // signatures copied from size-checked input.
  return crypto::EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int n = 0;
  // The digest is accepted only when the library reports exactly 64 bytes written.
  if (!crypto::open() ||
      crypto::EVP_Digest(data.data(), data.size(), digest.data(), &n, crypto::EVP_blake2b512(),
                         nullptr) != 1 ||
      n != digest.size())
    return std::nullopt;
  return digest;
}

// Whether one of the comment's fields, split at spaces and tabs, is exactly `field`: a field
// that only contains it ("version:1.1.0.1", "xversion:1.1.0") names another version.
bool has_field(std::string_view comment, std::string_view field) {
  // Example: the comment "file:app version:1.1.0" with field "version:1.1.0": the first field
  // "file:app" differs, the second matches exactly, so the result is true.
  while (!comment.empty()) {
    std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    comment.remove_prefix(start);
    std::size_t end = comment.find_first_of(" \t");
    if (comment.substr(0, end) == field) return true;
    if (end == std::string_view::npos) return false;
    comment.remove_prefix(end);
  }
  return false;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view pub_text) {
  auto lines = lines_of(pub_text);
  // Exactly two lines are accepted; a final newline is allowed, since lines_of does not turn it
  // into an empty line.
  if (lines.empty() || !lines[0].starts_with(UNTRUSTED_PREFIX))
    return std::unexpected("the public key has no untrusted comment line");
  if (lines.size() < 2) return std::unexpected("the public key has no key line");
  if (lines.size() > 2) return std::unexpected("the public key has text after the key line");
  auto raw = base64_decode(lines[1]);
  if (!raw) return std::unexpected("the public key line is not base64");
  // 42 bytes is the minisign key layout: the two-byte algorithm tag "Ed", an 8-byte key id from
  // offset 2, and the 32-byte Ed25519 key from offset 10.
  if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("the public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

std::expected<PublicKey, std::string> read_public_key_base64(std::string_view encoded) {
  auto text = base64_decode(encoded);
  if (!text) return std::unexpected("the public key setting is not base64");
  // The decoded bytes are read directly as the .pub text.
  return read_public_key(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::expected<Signature, std::string> read_signature(std::string_view minisig_text) {
  // The size is checked before any splitting or decoding, which bounds the work done on an
  // oversized signature text from the feed.
  if (minisig_text.size() > MAX_SIGNATURE_FILE)
    return std::unexpected("the signature file is larger than 4096 bytes");
  auto lines = lines_of(minisig_text);
  if (lines.empty() || !lines[0].starts_with(UNTRUSTED_PREFIX))
    return std::unexpected("the signature file has no untrusted comment line");
  if (lines.size() < 2) return std::unexpected("the signature file has no signature line");
  auto raw = base64_decode(lines[1]);
  // 74 bytes is the two-byte algorithm tag, the 8-byte key id and the 64-byte signature.
  if (!raw || raw->size() != 74)
    return std::unexpected("the signature line is not base64 of 74 bytes");
  // "Ed" is tested before "ED" so that a legacy signature gets its own message; only "ED", where
  // the package's BLAKE2b-512 digest is what was signed, passes.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    return std::unexpected("the signature is a legacy Ed signature; only prehashed ED is accepted");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'D')
    return std::unexpected("the signature's algorithm is not ED");
  if (lines.size() < 3 || !lines[2].starts_with(TRUSTED_PREFIX))
    return std::unexpected("the signature file has no trusted comment line");
  if (lines.size() < 4) return std::unexpected("the signature file has no global signature line");
  if (lines.size() > 4)
    return std::unexpected("the signature file has text after the global signature");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return std::unexpected("the global signature line is not base64 of 64 bytes");
  Signature sig;
  copy_into(sig.key_id, *raw, 2);
  copy_into(sig.signature, *raw, 10);
  // The trusted comment is the rest of the line after its prefix, with nothing trimmed; the global
  // signature covers exactly this text.
  sig.trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, std::string_view package,
                                        std::string_view minisig_text, std::string_view version) {
  auto sig = read_signature(minisig_text);
  if (!sig) return std::unexpected(sig.error());
  // A key id that differs fails here, before the package is hashed at all.
  if (sig->key_id != key.key_id) return std::unexpected("the signature was made by another key");
  auto digest = blake2b512(package);
  if (!digest) return std::unexpected("the package could not be hashed");
  if (!ed25519_verifies(key, sig->signature.data(), digest->data(), digest->size()))
    return std::unexpected("the package's signature does not verify");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so the
  // comment cannot be changed without breaking that signature.
  std::string signed_comment(sig->signature.begin(), sig->signature.end());
  signed_comment += sig->trusted_comment;
  if (!ed25519_verifies(key, sig->global_signature.data(),
                        reinterpret_cast<const std::uint8_t*>(signed_comment.data()),
                        signed_comment.size()))
    return std::unexpected("the trusted comment's signature does not verify");
  // Example: version "1.1.0" requires the field "version:1.1.0" among the comment's fields
  // separated by spaces or tabs.
  std::string field = "version:" + std::string(version);
  if (!has_field(sig->trusted_comment, field))
    return std::unexpected("the trusted comment does not state " + field);
  return {};
}

}  // namespace updater
