# Helpers for the three extension modules.
#
# Linking: every module is built NB_STATIC, i.e. with its own copy of nanobind's runtime. The modules
# exchange no bound C++ types (they only ever see Python objects of the host), so sharing a
# libnanobind buys nothing, and a shared one would have to be installed next to the modules and found
# at load time. The host facade is a static library compiled once and linked into each module.

nanobind_build_library(nanobind-static AS_SYSINCLUDE)

# photonyx_add_module(<name> DESTINATION <package dir> SOURCES <files...>)
# Builds the extension module <name> (imported as <package>.<name>) and installs it into the wheel.
function(photonyx_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESTINATION" "SOURCES")
  if(NOT ARG_DESTINATION)
    message(FATAL_ERROR "photonyx_add_module(${name}): DESTINATION is required")
  endif()
  set(target photonyx_module_${name})
  nanobind_add_module(${target} NB_STATIC NB_SUPPRESS_WARNINGS ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${target} PRIVATE photonyx_host photonyx_core photonyx_warnings)
  install(TARGETS ${target} LIBRARY DESTINATION ${ARG_DESTINATION})
endfunction()
