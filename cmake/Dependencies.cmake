# System libraries come from Debian packages (tools/install-deps.sh installs them).
# Each lookup records the package that provides it so a failed configure says what to install.
set(_tessaline_missing "")
macro(tessaline_require pkg package_name)
  find_package(${pkg} ${ARGN} QUIET)
  if(NOT ${pkg}_FOUND)
    list(APPEND _tessaline_missing ${package_name})
  endif()
endmacro()

tessaline_require(nlohmann_json nlohmann-json3-dev CONFIG)
tessaline_require(roaring libroaring-dev CONFIG)
tessaline_require(absl libabsl-dev CONFIG)
if(NOT TESSALINE_FUZZ AND NOT SKBUILD)
  if(TESSALINE_BUILD_TESTS)
    tessaline_require(GTest libgtest-dev)
  endif()
  if(TESSALINE_BUILD_BENCH)
    tessaline_require(benchmark libbenchmark-dev)
  endif()
endif()

if(_tessaline_missing)
  list(REMOVE_DUPLICATES _tessaline_missing)
  string(REPLACE ";" " " _names "${_tessaline_missing}")
  message(FATAL_ERROR
    "Missing system packages: ${_names}\n"
    "Install them with: sudo apt-get install --no-install-recommends ${_names}\n"
    "(or run `make test`, which installs everything it needs)")
endif()
