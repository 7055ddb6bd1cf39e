# Text resources compiled into the program: each file becomes a std::string_view in
# namespace resources, named after the file (non-alphanumerics replaced by '_').
function(velsor_embed out_var)
  set(generated)
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    string(MAKE_C_IDENTIFIER ${name} ident)
    set(cpp ${CMAKE_BINARY_DIR}/generated/resources/${ident}.cpp)
    add_custom_command(
      OUTPUT ${cpp}
      COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${cpp} -DIDENT=${ident} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
      DEPENDS ${file} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
      VERBATIM)
    list(APPEND generated ${cpp})
  endforeach()
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()

file(GLOB VELSOR_PAGE_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/page/*.js ${CMAKE_SOURCE_DIR}/manifest/*.html)
velsor_embed(VELSOR_GENERATED_SOURCES ${VELSOR_PAGE_RESOURCES})
