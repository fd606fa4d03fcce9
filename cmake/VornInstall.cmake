# cmake --install: the public headers, the libraries, the tool, a
# pkg-config file and a CMake package (find_package(vornxf32)) with the
# imported targets
#   vornxf32::vornxf32         the shared library (the DLL on Windows)
#   vornxf32::vornxf32_static  one static archive holding the transfer
#                              library, the port library and the platform
#                              layer (POSIX)
#   vornxf32::vorndl32         the port library alone
include(CMakePackageConfigHelpers)

set(VORN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornxf32)

install(FILES include/vornxf32.h include/vorndl32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(vorn_installed vornxf32 vorndl32 vornplat)
if(NOT WIN32)
  # The static archive is self-contained: a program linked with it needs
  # none of the shared libraries.  The port library and the platform layer
  # are compiled into it once more, as objects of their own.
  add_library(vornxf32_archive STATIC $<TARGET_OBJECTS:vornxf32_objs> ${VORNPLAT_SOURCES} ${VORNDL32_SOURCES})
  target_include_directories(vornxf32_archive PRIVATE ${CMAKE_SOURCE_DIR}/platform/include)
  target_compile_definitions(vornxf32_archive PRIVATE _FILE_OFFSET_BITS=64 _TIME_BITS=64)
  target_include_directories(vornxf32_archive INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  find_package(Threads REQUIRED)
  # Written in C++: a C program linking the archive needs the C++ runtime.
  target_link_libraries(vornxf32_archive INTERFACE Threads::Threads stdc++)
  set_target_properties(vornxf32_archive PROPERTIES OUTPUT_NAME vornxf32 EXPORT_NAME vornxf32_static
                        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/archive)
  list(APPEND vorn_installed vornxf32_archive)

  # Versioned shared libraries that find each other beside themselves, and
  # a tool that finds them in ../lib.  They are built with that search path
  # too: otherwise the build tree's copies carry a search path padded with
  # empty entries (room for the install to write into), and an empty entry
  # makes the loader look for libc and the rest in the working directory.
  # In the build tree the libraries sit side by side as well, and the tool
  # links the archives.
  foreach(lib vornxf32 vorndl32 vornplat)
    set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                          INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  endforeach()
  # The tool links our libraries and the C++ runtime statically: a search
  # path of its own would only send the loader looking for libc there
  # first, two dozen failed lookups at every start.
  set_target_properties(vornxfer PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
endif()
set_target_properties(vornxf32 PROPERTIES EXPORT_NAME vornxf32)

install(TARGETS ${vorn_installed} EXPORT vornxf32Targets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vornxfer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  # The MSVC import libraries and the debug information beside the binaries.
  install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/VORNXF32.lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/VORNDL32.lib
          DESTINATION ${CMAKE_INSTALL_LIBDIR} OPTIONAL)
  install(FILES $<TARGET_FILE:vornxf32>.debug $<TARGET_FILE:vorndl32>.debug $<TARGET_FILE:vornxfer>.debug
          DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT vornxf32Targets NAMESPACE vornxf32:: DESTINATION ${VORN_PACKAGE_DIR})
configure_package_config_file(cmake/vornxf32Config.cmake.in ${CMAKE_BINARY_DIR}/vornxf32Config.cmake
                              INSTALL_DESTINATION ${VORN_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vornxf32ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vornxf32Config.cmake ${CMAKE_BINARY_DIR}/vornxf32ConfigVersion.cmake
        DESTINATION ${VORN_PACKAGE_DIR})

# pkg-config: relative to the prefix the file is found under, so that a
# staged or relocated install works as well.
file(RELATIVE_PATH vorn_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" vorn_pc_to_prefix "${vorn_pc_to_prefix}")
set(VORN_PC_PREFIX "\${pcfiledir}/${vorn_pc_to_prefix}")
if(WIN32)
  set(VORN_PC_LIBS "-lVORNXF32 -lVORNDL32")  # the MinGW import libraries
  set(VORN_PC_LIBS_PRIVATE "")
else()
  set(VORN_PC_LIBS "-lvornxf32 -lvorndl32")
  set(VORN_PC_LIBS_PRIVATE "-lpthread")
endif()
configure_file(cmake/vornxf32.pc.in ${CMAKE_BINARY_DIR}/vornxf32.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vornxf32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The lrzsz names (sz rz sb rb sx rx) as links to the tool, in a directory
# of their own so that they never clash with an installed lrzsz: a user
# who wants them puts libexec/vornxfer first on PATH.  Opt-in: with
# VORN_INSTALL_LRZSZ_NAMES=ON they come with every install, otherwise only
# with "cmake --install BUILD --component lrzsz-names".  POSIX only: on
# Windows a copy of vornxfer.exe named sz.exe beside the DLLs does the same.
option(VORN_INSTALL_LRZSZ_NAMES "Install sz rz sb rb sx rx as links to vornxfer in libexec/vornxfer" OFF)
if(NOT WIN32)
  set(vorn_lrzsz_dir ${CMAKE_INSTALL_LIBEXECDIR}/vornxfer)
  file(RELATIVE_PATH vorn_lrzsz_to_tool /${vorn_lrzsz_dir} /${CMAKE_INSTALL_BINDIR}/vornxfer)
  if(VORN_INSTALL_LRZSZ_NAMES)
    set(vorn_lrzsz_scope "")
  else()
    set(vorn_lrzsz_scope EXCLUDE_FROM_ALL)
  endif()
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vorn_lrzsz_dir}\")
    file(MAKE_DIRECTORY \"\${dir}\")
    foreach(name sz rz sb rb sx rx)
      message(STATUS \"Installing: \${dir}/\${name} -> ${vorn_lrzsz_to_tool}\")
      file(CREATE_LINK \"${vorn_lrzsz_to_tool}\" \"\${dir}/\${name}\" SYMBOLIC)
    endforeach()"
    COMPONENT lrzsz-names ${vorn_lrzsz_scope})
endif()
