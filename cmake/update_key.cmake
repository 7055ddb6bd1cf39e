# The update-signing key the build trusts. A build whose key is not a minisign public key could
# never take an update, so such a setting stops the configure with what is wrong, before
# anything is built: most often a `$(base64 -w0 FILE.pub)` whose FILE was mistyped, which
# leaves the setting empty.

# The default key. Its secret half is kept nowhere, so a build that is to take updates sets
# VELSOR_UPDATE_PUBKEY to a key of its maker's (README: making and signing a release).
set(VELSOR_RELEASE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUVGRTdCNUZEOTJEMjY5RgpSV1NmSmkzWlgzditudmtpd2lDdnNjRTNQVVVrRjI0WnRNSVBjTVBzZTAyNk9Wc3AxenZMdmhUNgo=")

# Stops the configure unless `value` is the base64 of a minisign public key file: an untrusted
# comment line, then the key line, the base64 of "Ed", the 8-byte key id and the 32-byte
# Ed25519 key (56 characters, beginning "RW"), as the program reads it at start-up. Each refusal
# says what the value is and what to give instead, and empties the setting first: a refused
# value is not kept in the build folder (a secret key above all), and the next configure there
# stops again rather than falling back to the default key.
function(velsor_check_update_key value)
  set(how "Give the base64 of the whole minisign .pub file (base64 -w0 FILE.pub), or leave the setting out for the default key, for which nobody can sign (in a build folder that has the setting: cmake -U VELSOR_UPDATE_PUBKEY).")
  set(secret "Never give the secret key to a build (it stays on the signing machine, and this value was not kept); give the public key made with it, the .pub file: base64 -w0 FILE.pub.")
  # The key line's 53 characters after "RW" and one of Q to T (the bytes "Ed" and the key id's
  # first bits); CMake's expressions have no counted repeat.
  string(REPEAT "[A-Za-z0-9+/]" 53 key_rest)
  # A secret key line begins with "Ed", the key derivation ("Sc", or two NULs unencrypted) and
  # the checksum's "B2".
  set(secret_line "RW(RTY0Iy|QAAEIy)")
  if(value STREQUAL "")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is empty (was the .pub file's path mistyped? A value this check refused is also left empty). ${how}")
  endif()
  if(value MATCHES "^RW[QRST]${key_rest}$")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is a minisign public key line alone (the line minisign prints), not the .pub file: the program also needs its comment line. Give the base64 of the whole .pub file, both lines: base64 -w0 FILE.pub.")
  endif()
  if(value MATCHES "^${secret_line}")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is a minisign secret key line. ${secret}")
  endif()
  string(LENGTH "${value}" length)
  math(EXPR rest "${length} % 4")
  if(NOT value MATCHES "^[A-Za-z0-9+/]+(=|==)?$" OR NOT rest EQUAL 0)
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is not base64. ${how}")
  endif()
  # Decoded into a file and read back as it is: a process's output would come back with its
  # line ends changed. The files go at once, whatever the check finds.
  set(encoded "${CMAKE_BINARY_DIR}/update_key.b64")
  set(decoded "${CMAKE_BINARY_DIR}/update_key.pub")
  file(WRITE "${encoded}" "${value}")
  execute_process(COMMAND base64 -d "${encoded}" OUTPUT_FILE "${decoded}" RESULT_VARIABLE failed
                  ERROR_QUIET)
  # CMake's strings drop carriage returns and end at a NUL, so the bytes are read as well.
  file(READ "${decoded}" text)
  file(READ "${decoded}" bytes HEX)
  file(REMOVE "${encoded}" "${decoded}")
  if(text MATCHES "^untrusted comment: [^\n]*\n${secret_line}")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is the base64 of a minisign secret key (the .key file). ${secret}")
  endif()
  # Bytes in pairs of hex digits: a NUL, or a carriage return that no line feed follows.
  if(bytes MATCHES "^(..)*00" OR bytes MATCHES "^(..)*0d$" OR bytes MATCHES "^(..)*0d([^0].|0[^a])")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is base64, but not of a text file: it holds a NUL or a lone carriage return, which no minisign public key file has. ${how}")
  endif()
  if(bytes MATCHES "^(..)*0d0a")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is the base64 of a file with Windows (CRLF) line ends, which a minisign public key file does not have. Convert the .pub file to Unix line ends (sed -i 's/\\r$//' FILE.pub, or dos2unix FILE.pub) and give its base64 again: base64 -w0 FILE.pub.")
  endif()
  if(failed)
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is not base64. ${how}")
  endif()
  if(NOT text MATCHES "^untrusted comment: [^\n]*\n")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is base64, but not of a minisign public key file: it has no \"untrusted comment:\" line first. ${how}")
  endif()
  if(NOT text MATCHES "^untrusted comment: [^\n]*\nRW[QRST]${key_rest}\n?$")
    velsor_refuse_update_key("VELSOR_UPDATE_PUBKEY is base64 of a minisign file, but not of a public key: its second line must be an Ed25519 public key (56 characters beginning \"RW\") and nothing may follow it. ${how}")
  endif()
endfunction()

# Empties the setting, then stops the configure with `message`.
function(velsor_refuse_update_key message)
  set_property(CACHE VELSOR_UPDATE_PUBKEY PROPERTY VALUE "")
  message(FATAL_ERROR "${message}")
endfunction()
