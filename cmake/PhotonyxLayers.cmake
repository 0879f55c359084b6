# Include folders per layer.
#
# Every file includes its headers by their path below src/ ("core/common/value.hpp",
# "host/platform.hpp"), but no target gets src/ itself as an include folder: that would let any file
# include any layer. Instead each layer's folder is linked into an include folder of its own below the
# build tree (build/.../include/<target>/core/common -> src/core/common), which its target exports.
# A target then finds the headers of the layers it links, and no others: core/yaml, which links only
# core/common, cannot include core/lvs, and a module cannot include another module. tests/test_layers.py
# reads the includes too, for the rules a compiler cannot see (a header reached only through a macro,
# raw CPython calls in a module).

# photonyx_layer_include(<target> <PUBLIC|PRIVATE> <folder below src>...): the folders' headers for
# <target> (and, PUBLIC, for what links it) under their usual names.
function(photonyx_layer_include target scope)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(folder IN LISTS ARGN)
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${folder})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# photonyx_core_layer(<layer> [LINKS <layer>...]): the static library photonyx_core_<layer> of the
# pure core folder src/core/<layer>, which may use the layers it links and nothing of Python.
function(photonyx_core_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "LINKS")
  set(target photonyx_core_${layer})
  add_library(${target} STATIC)
  photonyx_layer_include(${target} PUBLIC core/${layer})
  target_link_libraries(${target} PRIVATE photonyx_warnings)
  foreach(link IN LISTS ARG_LINKS)
    target_link_libraries(${target} PUBLIC photonyx_core_${link})
  endforeach()
  # Linked into each extension module: its symbols stay private to the module, as the facade's do.
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
