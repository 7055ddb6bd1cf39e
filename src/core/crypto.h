#pragma once
// OpenSSL's libcrypto, opened when it is first needed (see late_library.h): the sign-in's
// random ids and challenge, the update signature and the transport's roots. Each call the
// program makes is a pointer of the same name in core::crypto, so that a call reads as the
// library's; open() must have succeeded before any of them is made.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <expected>
#include <string>

namespace core::crypto {

#define VELSOR_CRYPTO_CALLS(X) \
  X(BIO_free) X(BIO_new_mem_buf) X(CRYPTO_memcmp) X(ERR_clear_error) X(EVP_Digest) \
  X(EVP_DigestVerify) X(EVP_DigestVerifyInit) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) \
  X(EVP_PKEY_free) X(EVP_PKEY_new_raw_public_key) X(EVP_blake2b512) X(PEM_read_bio_X509) \
  X(RAND_bytes) X(SHA256) X(X509_STORE_add_cert) X(X509_STORE_new) X(X509_free)

#define VELSOR_CRYPTO_DECLARE(name) extern decltype(&::name) name;
VELSOR_CRYPTO_CALLS(VELSOR_CRYPTO_DECLARE)
#undef VELSOR_CRYPTO_DECLARE

// Opens the library and takes its calls, once per process; why it cannot, otherwise.
const std::expected<void, std::string>& open();

}  // namespace core::crypto
