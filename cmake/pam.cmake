# PAM for the app lock's password prompt (libpam0g-dev), and Debian's libpam-wrapper with
# pam_matrix for its integration test (no real account needed).
find_path(PAM_INCLUDE_DIR security/pam_appl.h REQUIRED)
find_library(PAM_LIBRARY pam REQUIRED)
list(APPEND VELSOR_LINUX_EXTRA_LIBS ${PAM_LIBRARY})

find_library(PAM_WRAPPER_LIBRARY pam_wrapper)
find_file(PAM_MATRIX_MODULE pam_matrix.so PATH_SUFFIXES pam_wrapper
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib /usr/local/lib)
if(NOT PAM_WRAPPER_LIBRARY OR NOT PAM_MATRIX_MODULE)
  message(STATUS "libpam-wrapper not found: the PAM integration test will skip")
  set(PAM_WRAPPER_LIBRARY "")
  set(PAM_MATRIX_MODULE "")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/pam_wrapper_paths.h.in
  ${CMAKE_BINARY_DIR}/generated/pam_wrapper_paths.h @ONLY)
