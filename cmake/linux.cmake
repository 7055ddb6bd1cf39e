# The Linux adapters and the application binary.
include(${CMAKE_SOURCE_DIR}/cmake/pam.cmake)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The status-bar item and the global hot key.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)

file(GLOB VELSOR_LINUX_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/linux/*.cpp)
file(GLOB VELSOR_LINUX_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/linux/scripts/*.js)
velsor_embed(VELSOR_LINUX_GENERATED ${VELSOR_LINUX_SCRIPTS})
add_library(velsor_linux STATIC ${VELSOR_LINUX_SOURCES} ${VELSOR_LINUX_GENERATED})
target_link_libraries(velsor_linux PUBLIC velsor_core PkgConfig::GTK PkgConfig::WEBKIT
  ${CMAKE_DL_LIBS})
# The indicator's and keybinder's headers only: the status item opens its library when it is
# published, the hot key its own at the first grab.
target_include_directories(velsor_linux PRIVATE
  $<TARGET_PROPERTY:PkgConfig::APPINDICATOR,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:PkgConfig::KEYBINDER,INTERFACE_INCLUDE_DIRECTORIES>)
foreach(extra IN LISTS VELSOR_LINUX_EXTRA_LIBS)
  target_link_libraries(velsor_linux PUBLIC ${extra})
endforeach()
include(${CMAKE_SOURCE_DIR}/cmake/adapters.cmake)

add_library(velsor_entry OBJECT ${CMAKE_SOURCE_DIR}/src/main.cpp ${CMAKE_SOURCE_DIR}/src/shell/entry.cpp)
target_link_libraries(velsor_entry PRIVATE velsor_linux)
add_executable(velsor-inbox $<TARGET_OBJECTS:velsor_entry>)
target_link_libraries(velsor-inbox PRIVATE velsor_linux)
# Backtraces in the crash log want the program's own symbols.
target_link_options(velsor-inbox PRIVATE -rdynamic)

# Test builds: the same program stating the version its end-to-end update package is signed
# for. Only the version's object differs (it comes before the libraries, so the default one is
# never taken), so this is one more link.
if(VELSOR_TEST_BUILD)
  set(VELSOR_E2E_NEXT_VERSION "1.1.0")
  add_library(velsor_version_next OBJECT ${CMAKE_SOURCE_DIR}/src/core/version.cpp)
  target_include_directories(velsor_version_next PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_compile_definitions(velsor_version_next PRIVATE VELSOR_VERSION_TEXT="${VELSOR_E2E_NEXT_VERSION}")
  add_executable(velsor-inbox-next $<TARGET_OBJECTS:velsor_entry> $<TARGET_OBJECTS:velsor_version_next>)
  target_link_libraries(velsor-inbox-next PRIVATE velsor_linux)
  target_link_options(velsor-inbox-next PRIVATE -rdynamic)
endif()

include(GNUInstallDirs)
install(TARGETS velsor-inbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/manifest/example.velsor.inbox.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
include(${CMAKE_SOURCE_DIR}/cmake/icons.cmake)
