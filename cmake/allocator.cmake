# The memory allocator of the shipped plugin executable (docs/memory.md gives the measurements
# behind the choice).
#
#   ov_plugin_allocator(<target> <conf source>)  links the chosen allocator into <target>, with
#                                                <conf source> holding its settings; where that
#                                                is jemalloc, <target> is compiled with
#                                                OV_PLUGIN_JEMALLOC defined
#   OV_PLUGIN_LINKS_JEMALLOC                     whether it links jemalloc in this build (set
#                                                where this file is included)
#
# OV_PLUGIN_ALLOCATOR=jemalloc (the default) links jemalloc: its static archive in the static
# plugin (cmake/static-link.sh swaps the shared object for it), the shared object otherwise.
# OV_PLUGIN_ALLOCATOR=glibc keeps the C library's allocator with its default settings. Sanitizer
# and fuzz builds always keep the sanitizer's own allocator; the other executables (tests,
# benchmarks, tools) keep the C library's, except the tests of the plugin's allocator itself
# (pkg/tests/allocator), linked as the plugin is.
set(OV_PLUGIN_ALLOCATOR jemalloc CACHE STRING "Memory allocator of the plugin executable: jemalloc or glibc")
set_property(CACHE OV_PLUGIN_ALLOCATOR PROPERTY STRINGS jemalloc glibc)

if(NOT OV_PLUGIN_ALLOCATOR STREQUAL "jemalloc" AND NOT OV_PLUGIN_ALLOCATOR STREQUAL "glibc")
  message(FATAL_ERROR "OV_PLUGIN_ALLOCATOR is jemalloc or glibc, not '${OV_PLUGIN_ALLOCATOR}'")
endif()
if(OV_SANITIZE OR OV_PLUGIN_ALLOCATOR STREQUAL "glibc")
  set(OV_PLUGIN_LINKS_JEMALLOC OFF)
else()
  set(OV_PLUGIN_LINKS_JEMALLOC ON)
endif()

function(ov_plugin_allocator target conf)
  if(OV_SANITIZE OR OV_PLUGIN_ALLOCATOR STREQUAL "glibc")
    return()
  endif()
  find_library(OV_JEMALLOC_LIBRARY jemalloc)
  if(NOT OV_JEMALLOC_LIBRARY)
    message(FATAL_ERROR "jemalloc not found: install libjemalloc-dev (scripts/setup.sh does), "
                        "or configure with -DOV_PLUGIN_ALLOCATOR=glibc")
  endif()
  target_sources(${target} PRIVATE ${conf})
  target_compile_definitions(${target} PRIVATE OV_PLUGIN_JEMALLOC)
  target_link_libraries(${target} PRIVATE ${OV_JEMALLOC_LIBRARY})
endfunction()
