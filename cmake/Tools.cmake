# The checking tools, each meant for a build folder of its own: clang-tidy as the sources
# compile (TIDEMARK_TIDY, scripts/tidy.sh) and the fuzzing build (TIDEMARK_FUZZ, scripts/fuzz.sh).

if(TIDEMARK_TIDY)
  find_program(TIDEMARK_CLANG_TIDY NAMES clang-tidy clang-tidy-14 REQUIRED)
  # The configuration is the repository's .clang-tidy, found beside the sources; every finding
  # fails the build.
  set(CMAKE_CXX_CLANG_TIDY "${TIDEMARK_CLANG_TIDY}" "--warnings-as-errors=*" "--quiet")
endif()

if(TIDEMARK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TIDEMARK_FUZZ needs clang and its libFuzzer: configure with "
                        "-DCMAKE_CXX_COMPILER=clang++-14 (Debian: clang-14, libclang-rt-14-dev)")
  endif()
  # Every unit carries libFuzzer's coverage instrumentation; only the fuzz targets link its main.
  target_compile_options(tidemark_common INTERFACE -fsanitize=fuzzer-no-link)
endif()
