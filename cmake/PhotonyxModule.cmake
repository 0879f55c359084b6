# Helpers for the three extension modules.
#
# Linking: every module is built NB_STATIC, i.e. with its own copy of nanobind's runtime. The modules
# exchange no bound C++ types (they only ever see Python objects of the host), so sharing a
# libnanobind buys nothing, and a shared one would have to be installed next to the modules and found
# at load time. The host facade is a static library compiled once and linked into each module.
#
# Typing: each module's stub (<name>.pyi) is written after the module is built, by
# cmake/photonyx_stubgen.py over nanobind's stub generator, and installed next to the module; the
# generator imports the module with its host from the source tree (python/), so the stub follows
# the Python sources too. photonyx_add_typing_markers writes the packages' py.typed markers.

nanobind_build_library(nanobind-static AS_SYSINCLUDE)

set(PHOTONYX_STUBGEN ${CMAKE_CURRENT_LIST_DIR}/photonyx_stubgen.py)
# A sanitized build's modules load only into an interpreter that loaded the sanitizer runtimes first:
# the generator's interpreter gets them preloaded (leaks are CPython's own at exit, not looked for).
set(PHOTONYX_STUBGEN_PYTHON "${Python_EXECUTABLE}")
if(PHOTONYX_SANITIZER_PRELOAD)
  set(PHOTONYX_STUBGEN_PYTHON ${CMAKE_COMMAND} -E env "LD_PRELOAD=${PHOTONYX_SANITIZER_PRELOAD}"
                              "ASAN_OPTIONS=detect_leaks=0" "${Python_EXECUTABLE}")
endif()

# photonyx_add_module(<name> DESTINATION <package dir> SOURCES <files...> [IMPORTS <module target>...])
# Builds the extension module <name> (imported as <package>.<name>) from the sources of the folder it
# is called in (src/modules/<folder>) and installs it into the wheel. IMPORTS names the other
# extension modules that <name> imports when it loads (as host names, never as C++): the stub
# generator loads them from the build first.
function(photonyx_add_module name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESTINATION" "SOURCES;IMPORTS")
  if(NOT ARG_DESTINATION)
    message(FATAL_ERROR "photonyx_add_module(${name}): DESTINATION is required")
  endif()
  set(target photonyx_module_${name})
  nanobind_add_module(${target} NB_STATIC NB_SUPPRESS_WARNINGS ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  target_link_libraries(${target} PRIVATE photonyx_host photonyx_warnings)
  # A module sees its own folder's headers and the layers it links, never another module's.
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  photonyx_module_include(${target} ${folder})
  install(TARGETS ${target} LIBRARY DESTINATION ${ARG_DESTINATION})

  string(REPLACE "/" "." package ${ARG_DESTINATION})
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}.pyi)
  file(GLOB_RECURSE python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/*.py)
  set(preloads)
  foreach(imported IN LISTS ARG_IMPORTS)
    list(APPEND preloads --preload "$<TARGET_PROPERTY:${imported},PHOTONYX_MODULE_NAME>=$<TARGET_FILE:${imported}>")
  endforeach()
  set_target_properties(${target} PROPERTIES PHOTONYX_MODULE_NAME ${package}.${name})
  add_custom_command(
    OUTPUT ${stub}
    COMMAND ${PHOTONYX_STUBGEN_PYTHON} ${PHOTONYX_STUBGEN} --source ${PROJECT_SOURCE_DIR}/python
            --module ${package}.${name} --file $<TARGET_FILE:${target}> --output ${stub} ${preloads}
    DEPENDS ${target} ${ARG_IMPORTS} ${PHOTONYX_STUBGEN} ${python_sources}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    COMMENT "Writing the type stub of ${package}.${name}"
    VERBATIM)
  add_custom_target(${target}_stub ALL DEPENDS ${stub})
  install(FILES ${stub} DESTINATION ${ARG_DESTINATION})
endfunction()

# photonyx_module_include(<target> <module folder>): the headers of src/modules/<module folder> for
# <target>, as "modules/<module folder>/...".
function(photonyx_module_include target folder)
  photonyx_layer_include(${target} PRIVATE modules/${folder})
endfunction()

# photonyx_add_typing_markers(<package>...): a py.typed marker in each package, so that type
# checkers read the packages' annotations and the modules' stubs.
function(photonyx_add_typing_markers)
  set(markers)
  foreach(package IN LISTS ARGN)
    list(APPEND markers ${CMAKE_CURRENT_BINARY_DIR}/typing/${package}/py.typed)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/typing/${package}/py.typed DESTINATION ${package})
  endforeach()
  list(TRANSFORM markers PREPEND "--marker=" OUTPUT_VARIABLE marker_arguments)
  add_custom_command(
    OUTPUT ${markers}
    COMMAND "${Python_EXECUTABLE}" ${PHOTONYX_STUBGEN} ${marker_arguments}
    DEPENDS ${PHOTONYX_STUBGEN}
    COMMENT "Writing the py.typed markers"
    VERBATIM)
  add_custom_target(photonyx_typing_markers ALL DEPENDS ${markers})
endfunction()
