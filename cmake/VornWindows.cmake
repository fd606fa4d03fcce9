# What a Windows DLL or program of ours gets besides its code: the import
# libraries for MinGW and for MSVC, a VERSIONINFO resource, and its debug
# information moved into a file beside it.

if(NOT CMAKE_DLLTOOL)
  find_program(CMAKE_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool dlltool REQUIRED)
endif()
find_program(VORN_OBJCOPY NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-objcopy objcopy REQUIRED)
# LLVM's dlltool writes the short import members that MSVC's link.exe (and
# lld-link) expect; without it there is no .lib for MSVC callers.
find_program(VORN_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)

# vorn_dll_exports(TARGET DEF DLLNAME)
# The DLL exports the names of DEF undecorated (--kill-at).  DEF lists the
# stdcall names as the compiler decorates them (name@bytes), so that both
# import libraries resolve callers' references (_name@bytes) to the
# undecorated export.  Entries marked "; by ordinal" are imported by ordinal
# alone: the import libraries are made from a copy of DEF in which the mark
# is NONAME.
#   lib/lib<name>.dll.a  for MinGW's ld (the target's linker file)
#   lib/<NAME>.lib       for MSVC's link.exe and lld-link
function(vorn_dll_exports target def dllname)
  # ld reads no comment after an entry: the DLL is linked with a copy
  # without the marks.
  file(READ ${def} text)
  string(REPLACE "; by ordinal" "NONAME" import_text "${text}")
  string(REPLACE "; by ordinal" "" export_text "${text}")
  get_filename_component(stem ${dllname} NAME_WE)
  set(import_def ${CMAKE_CURRENT_BINARY_DIR}/${stem}-import.def)
  set(export_def ${CMAKE_CURRENT_BINARY_DIR}/${stem}.def)
  file(WRITE ${import_def} "${import_text}")
  file(WRITE ${export_def} "${export_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def})

  target_sources(${target} PRIVATE ${export_def})
  target_link_options(${target} PRIVATE -Wl,--kill-at)
  # The linker's own import library would lose the decoration: replace it.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --def ${import_def} --dllname ${dllname} --kill-at
            --output-lib $<TARGET_LINKER_FILE:${target}>
    VERBATIM)
  if(VORN_LLVM_DLLTOOL)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}
      COMMAND ${VORN_LLVM_DLLTOOL} -m i386 -k -d ${import_def} -D ${dllname}
              -l ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/${stem}.lib
      VERBATIM)
  endif()
endfunction()

# vorn_version_resource(TARGET DESCRIPTION ORIGINAL_FILENAME)
# A VERSIONINFO block with the project's version, for Explorer's
# Properties page and for installers that compare versions.
function(vorn_version_resource target description filename)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(VORN_VFT VFT_APP)
  else()
    set(VORN_VFT VFT_DLL)
  endif()
  set(VORN_DESCRIPTION "${description}")
  set(VORN_FILENAME "${filename}")
  get_filename_component(VORN_INTERNAL_NAME ${filename} NAME_WE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${out} @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# vorn_split_debug(TARGET)
# The binary ships without its DWARF sections and its COFF symbol table
# (--strip-all: about a third of its size); both go to <file>.debug beside
# it, which the binary names in its .gnu_debuglink section so that gdb
# finds them.  Exports, imports and base relocations stay.
function(vorn_split_debug target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VORN_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${VORN_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
