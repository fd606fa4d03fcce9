# vorn_layer_sources([RC script])
#
# Adds the calling folder's sources to the transfer library's object
# library: every *.cpp of the folder, and those of its win32/ or posix/
# subfolder for the platform being built (one source list, the backend picked
# by folder, no platform test inside a function body).  A Windows resource
# script named after RC goes into VORNXF32.DLL, and programs that link the
# static library add the same script to themselves.
function(vorn_layer_sources)
  cmake_parse_arguments(ARG "" "RC" "" ${ARGN})
  file(GLOB layer_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(WIN32)
    file(GLOB platform_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/*.cpp)
    if(ARG_RC)
      set_property(GLOBAL APPEND PROPERTY VORN_RC_FILES ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_RC})
    endif()
  else()
    file(GLOB platform_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/posix/*.cpp)
  endif()
  target_sources(vornxf32_objs PRIVATE ${layer_sources} ${platform_sources})
endfunction()
