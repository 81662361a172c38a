# The checking tools, each meant for a build folder of its own: clang-tidy as the sources
# compile (TIDEMARK_TIDY, scripts/tidy.sh).

if(TIDEMARK_TIDY)
  find_program(TIDEMARK_CLANG_TIDY NAMES clang-tidy clang-tidy-14 REQUIRED)
  # The configuration is the repository's .clang-tidy, found beside the sources; every finding
  # fails the build.
  set(CMAKE_CXX_CLANG_TIDY "${TIDEMARK_CLANG_TIDY}" "--warnings-as-errors=*" "--quiet")
endif()
