# The application's icon for the icon theme, drawn at build time from the pixels compiled into
# the program (manifest::default_icon), in the theme's sizes under the name the desktop entry
# gives (Icon=example.velsor.inbox).
set(VELSOR_ICON_NAME example.velsor.inbox)
set(VELSOR_ICON_SIZES 32 128 256 512)

add_executable(write_icon ${CMAKE_SOURCE_DIR}/tools/write_icon.cpp)
target_link_libraries(write_icon PRIVATE velsor_linux)

set(icon_files)
foreach(size IN LISTS VELSOR_ICON_SIZES)
  set(dir ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps)
  set(png ${dir}/${VELSOR_ICON_NAME}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND write_icon ${size} ${png}
    DEPENDS write_icon
    VERBATIM)
  list(APPEND icon_files ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(velsor_icons DEPENDS ${icon_files})
# Built with the application, so that an install after `make run` finds them.
add_dependencies(velsor-inbox velsor_icons)
