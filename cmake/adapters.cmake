# The HTTP, banner and badge adapters: libcurl, GIO on the session bus, and the public root
# list compiled into the program (the machine's store is never read at run time).
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.85)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
# The roots are parsed once into an OpenSSL store that libcurl's TLS contexts share (OpenSSL's
# headers come with the core's).

set(VELSOR_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt)
if(NOT EXISTS ${VELSOR_CA_BUNDLE})
  message(FATAL_ERROR "${VELSOR_CA_BUNDLE} is missing: install the ca-certificates package")
endif()
velsor_embed(VELSOR_CA_GENERATED ${VELSOR_CA_BUNDLE})
target_sources(velsor_linux PRIVATE ${VELSOR_CA_GENERATED})
# libcurl's header only: the transport opens the library itself when the first request is made.
target_include_directories(velsor_linux PRIVATE
  $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(velsor_linux PUBLIC PkgConfig::GIO)

# Meeting capture's sound server (PulseAudio, or PipeWire's pulse server) and the desktop
# entries of the sound settings.
# The client library's header only: the adapters open the library when a server is first asked
# for.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
target_include_directories(velsor_linux PRIVATE
  $<TARGET_PROPERTY:PkgConfig::PULSE,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(velsor_linux PUBLIC PkgConfig::GIO_UNIX)

if(VELSOR_BUILD_TESTS)
  # The loopback TLS server of the HTTP tests, and gzip for its answers.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  find_package(ZLIB REQUIRED)
  list(APPEND VELSOR_INTEGRATION_EXTRA_LIBS PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
endif()

