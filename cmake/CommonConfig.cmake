# One interface target carries the language standard, the warnings, the sanitizers and
# Qt's strictness defines, so every unit of ours gets them from one place.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

add_library(tidemark_common INTERFACE)
target_compile_features(tidemark_common INTERFACE cxx_std_20)
target_include_directories(tidemark_common INTERFACE
  "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/generated")
target_compile_definitions(tidemark_common INTERFACE
  QT_NO_CONTEXTLESS_CONNECT QT_NO_URL_CAST_FROM_STRING QT_NO_FOREACH
  $<$<PLATFORM_ID:Windows>:UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN>)

if(MSVC)
  target_compile_options(tidemark_common INTERFACE /W4 /utf-8 $<$<BOOL:${TIDEMARK_WERROR}>:/WX>)
else()
  # Beyond -Wall -Wextra: a name that hides another, a C-style cast, a polymorphic class without
  # a virtual destructor, an implicit conversion that may change a value (with clang also its
  # sign). Third-party headers come in as system headers, so only our code is judged.
  target_compile_options(tidemark_common INTERFACE -Wall -Wextra -Wpedantic
    -Wshadow -Wold-style-cast -Wnon-virtual-dtor -Wconversion
    $<$<BOOL:${TIDEMARK_WERROR}>:-Werror>
    # GCC 12 reports overlapping memcpy inside std::string's operator+ at -O2 and above
    # (GCC bug 105329): a false alarm that would fail optimised builds of correct code.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
endif()

if(TIDEMARK_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(tidemark_common INTERFACE ${_san})
  target_link_options(tidemark_common INTERFACE ${_san})
  target_compile_definitions(tidemark_common INTERFACE _GLIBCXX_ASSERTIONS)
endif()

if(TIDEMARK_TSAN)
  if(TIDEMARK_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer: "
                        "choose TIDEMARK_TSAN or TIDEMARK_SANITIZE")
  endif()
  set(_tsan -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_options(tidemark_common INTERFACE ${_tsan})
  target_link_options(tidemark_common INTERFACE ${_tsan})
endif()

# tidemark_unit(<name> SOURCES ... LIBS ...): one static library per kit or app unit.
function(tidemark_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${U_SOURCES})
  target_link_libraries(${name} PUBLIC tidemark_common ${U_LIBS})
endfunction()
