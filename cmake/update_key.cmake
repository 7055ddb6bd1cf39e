# The update-signing key the build trusts. A build whose key is not a minisign public key could
# never take an update, so such a setting stops the configure with what is wrong, before
# anything is built: most often a `$(base64 -w0 FILE.pub)` whose FILE was mistyped, which
# leaves the setting empty.

# The default key. Its secret half is kept nowhere, so a build that is to take updates sets
# VELSOR_UPDATE_PUBKEY to a key of its maker's (README: making and signing a release).
set(VELSOR_RELEASE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUVGRTdCNUZEOTJEMjY5RgpSV1NmSmkzWlgzditudmtpd2lDdnNjRTNQVVVrRjI0WnRNSVBjTVBzZTAyNk9Wc3AxenZMdmhUNgo=")

# Stops the configure unless `value` is the base64 of a minisign public key file: an untrusted
# comment line, then the key line, the base64 of "Ed", the 8-byte key id and the 32-byte
# Ed25519 key (56 characters, beginning "RW"), as the program reads it at start-up.
function(velsor_check_update_key value)
  set(how "Give the base64 of the whole minisign .pub file (base64 -w0 FILE.pub), or leave the setting out for the default key, for which nobody can sign (in a build folder that has the setting: cmake -U VELSOR_UPDATE_PUBKEY).")
  if(value STREQUAL "")
    message(FATAL_ERROR "VELSOR_UPDATE_PUBKEY is empty (was the .pub file's path mistyped?). ${how}")
  endif()
  string(LENGTH "${value}" length)
  math(EXPR rest "${length} % 4")
  if(NOT value MATCHES "^[A-Za-z0-9+/]+(=|==)?$" OR NOT rest EQUAL 0)
    message(FATAL_ERROR "VELSOR_UPDATE_PUBKEY is not base64. ${how}")
  endif()
  # Decoded into a file and read back as it is: a process's output would come back with its
  # line ends changed.
  set(encoded "${CMAKE_BINARY_DIR}/update_key.b64")
  set(decoded "${CMAKE_BINARY_DIR}/update_key.pub")
  file(WRITE "${encoded}" "${value}")
  execute_process(COMMAND base64 -d "${encoded}" OUTPUT_FILE "${decoded}" RESULT_VARIABLE failed
                  ERROR_QUIET)
  file(READ "${decoded}" text)
  # CMake's strings drop carriage returns and end at a NUL, neither of which a key file holds.
  file(READ "${decoded}" bytes HEX)
  file(REMOVE "${encoded}" "${decoded}")
  if(bytes MATCHES "^(..)*(0d|00)")
    message(FATAL_ERROR "VELSOR_UPDATE_PUBKEY is base64 of a minisign file, but not of a public key: it holds a carriage return or a NUL. ${how}")
  endif()
  if(failed)
    message(FATAL_ERROR "VELSOR_UPDATE_PUBKEY is not base64. ${how}")
  endif()
  if(NOT text MATCHES "^untrusted comment: [^\n]*\n")
    message(FATAL_ERROR "VELSOR_UPDATE_PUBKEY is base64, but not of a minisign public key file: it has no \"untrusted comment:\" line first. ${how}")
  endif()
  # The key line: "RW" and one of Q to T (the bytes "Ed" and the key id's first bits), then 53
  # more characters; CMake's expressions have no counted repeat.
  string(REPEAT "[A-Za-z0-9+/]" 53 key_rest)
  if(NOT text MATCHES "^untrusted comment: [^\n]*\nRW[QRST]${key_rest}\n?$")
    message(FATAL_ERROR "VELSOR_UPDATE_PUBKEY is base64 of a minisign file, but not of a public key: its second line must be an Ed25519 public key (56 characters beginning \"RW\") and nothing may follow it. ${how}")
  endif()
endfunction()
