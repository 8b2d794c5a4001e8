# Sources are picked up by folder: x.h / x.cc live together, tests live under tests/cpp.
function(tessaline_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER _srcs EXCLUDE REGEX "_test\\.cc$")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# One library per layer of the code base, over one folder (FOLDER, relative to the source root),
# linking the layers below it (DEPS). Its headers are published through a tree of their own,
# build/layers/<name>/<folder> (a link to the folder), and no target gets the source root on its
# include path: a file sees only its own layer's headers and those of the layers it links, so an
# include that runs upward or sideways does not compile. tools/layers.txt draws the same picture
# for tools/check-layers. A folder without sources yet gives a header-only (INTERFACE) target.
function(tessaline_layer_tree out name folder)
  set(_tree ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(_parent ${_tree}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  if(EXISTS ${CMAKE_SOURCE_DIR}/${folder} AND NOT IS_SYMLINK ${_tree}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${_tree}/${folder} SYMBOLIC)
  endif()
  set(${out} ${_tree} PARENT_SCOPE)
endfunction()

function(tessaline_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "FOLDER" "DEPS;EXCLUDE")
  tessaline_layer_tree(_tree ${name} ${L_FOLDER})
  tessaline_glob_sources(_srcs ${CMAKE_SOURCE_DIR}/${L_FOLDER})
  # A subfolder that is a layer of its own (EXCLUDE, relative to the source root) builds apart.
  foreach(_sub ${L_EXCLUDE})
    list(FILTER _srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${_sub}/")
  endforeach()
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    set(_scope PUBLIC)
    # The layers' units are large, and many of the calls they make most are to small inline
    # helpers: a tree block taken from or given back to the thread's cache, a node's unique_ptr
    # reset, a name's bytes appended, a key's hash. At GCC's default cap on a unit's growth by
    # inlining (40%) the inliner stops partway through a unit and leaves such calls out of line;
    # raised, they are inlined (about 4% fewer instructions for a parse and print, 5-7% for a
    # rewrite).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE "--param=inline-unit-growth=200")
    endif()
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} $<BUILD_INTERFACE:${_tree}>)
  if(L_DEPS)
    target_link_libraries(${name} ${_scope} ${L_DEPS})
  endif()
endfunction()
