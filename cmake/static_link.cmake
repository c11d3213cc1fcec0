# Self-contained executables: the plugin the host loads is linked with the static archives of every
# library it uses (gRPC, abseil, protobuf, OpenSSL, c-ares, re2, zlib, the C and C++ libraries), so
# it runs on any Linux x86-64 machine, whatever its distribution or C library.
#
#   ov_static_executable(<target>)  links <target> statically and strips it in place; the symbols
#                                   are kept beside the build in <target file>.debug.
#
# The libraries' CMake targets name their shared objects; the linker launcher static-link.sh swaps
# each for the archive beside it at link time, so only this executable changes and every other
# target links as before. Sanitizer builds cannot link a static C library: there the option is off.
option(OV_STATIC_PLUGIN "Link the shipped plugin executable statically" ON)
if(OV_SANITIZE AND OV_STATIC_PLUGIN)
  message(STATUS "OV_STATIC_PLUGIN is off in a sanitizer build: the plugin links dynamically")
  set(OV_STATIC_PLUGIN OFF CACHE BOOL "Link the shipped plugin executable statically" FORCE)
endif()

set(OV_STATIC_LINK_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/static-link.sh)

function(ov_static_executable target)
  if(NOT OV_STATIC_PLUGIN)
    return()
  endif()
  set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER ${OV_STATIC_LINK_LAUNCHER})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${OV_STATIC_LINK_LAUNCHER})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${CMAKE_CURRENT_BINARY_DIR}/$<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
