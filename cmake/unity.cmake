# Unity batches for the libraries and the program (the test binaries have
# their own, in tests/CMakeLists.txt): a target's files are compiled a batch
# at a time as one translation unit, so that what nearly every file includes
# (the standard library, fmt, nlohmann-json) is parsed, and its templates
# instantiated and compiled, once per batch instead of once per file. Files
# of one namespace therefore keep their file-local names (log targets
# included) apart. CMake batches the files in the order the target lists
# them, which keeps a folder's files, and the headers they share, together.
option(PX_UNITY "Compile the libraries' and the program's files together in batches" ON)

# px_unity(TARGET [BATCH n]): TARGET's files in batches of n (default 16).
function(px_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 16)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${PX_UNITY} UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  if(PX_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns when a class defined outside the file being compiled has a
    # member of a type in an anonymous namespace: in a header that would be a
    # type defined again by every includer. In a batch every source is such
    # a file, so the implementation classes (Impl, State) that the sources
    # define around their file-local types would warn; each is still
    # defined once.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
