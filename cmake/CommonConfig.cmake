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
# The generated headers (kit/settings.h) only: the sources are reached through include roots,
# one per layer (below).
target_include_directories(tidemark_common INTERFACE "${PROJECT_BINARY_DIR}/generated")
target_compile_definitions(tidemark_common INTERFACE
  QT_NO_CONTEXTLESS_CONNECT QT_NO_URL_CAST_FROM_STRING QT_NO_FOREACH
  $<$<PLATFORM_ID:Windows>:UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN>)

# The units built on Qt get one more define: no char string becomes a QString unasked, so every
# place says its encoding (QStringLiteral, QLatin1String, QString::fromUtf8). tidemark_unit
# links it, privately, into every unit whose libraries include Qt; tests may convert freely.
add_library(tidemark_qt INTERFACE)
target_compile_definitions(tidemark_qt INTERFACE QT_NO_CAST_FROM_ASCII)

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

# Include roots. Every include names the folder it comes from ("kit/store/store.h", "app/core/record.h").
# A unit's root holds its own folder alone (a link to it, made in the build folder), so a unit of
# the kit cannot include anything of app/: the compiler finds no such file. A unit reaches the
# folders below its own only through the units it links, whose roots are PUBLIC.
#
# tidemark_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>): the root that holds
# <folder> of the source tree (kit, app, tests, bench, ...).
function(tidemark_include_root target scope folder)
  set(root "${PROJECT_BINARY_DIR}/include-roots/${folder}")
  if(NOT IS_SYMLINK "${root}/${folder}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC
         RESULT failed)
    if(failed)
      # No links on this system (Windows without the right to make them): the whole tree, and
      # the check in kit/CMakeLists.txt alone keeps app/ out of the kit.
      message(STATUS "Include root for ${folder}/ is the source tree: ${failed}")
      set(root "${PROJECT_SOURCE_DIR}")
    endif()
  endif()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# tidemark_unit(<name> SOURCES ... LIBS ... PRIVATE_LIBS ...): one static library per kit or app
# unit, with the include root of its folder (kit/ or app/), and tidemark_qt when it is built on
# Qt. LIBS are what its headers use (so its users get them too); PRIVATE_LIBS only its sources.
function(tidemark_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${U_SOURCES})
  target_link_libraries(${name} PUBLIC tidemark_common ${U_LIBS})
  if(U_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${U_PRIVATE_LIBS})
  endif()
  if(U_LIBS MATCHES "Qt6::" OR U_PRIVATE_LIBS MATCHES "Qt6::")
    target_link_libraries(${name} PRIVATE tidemark_qt)
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "/.*" "" folder "${folder}")
  tidemark_include_root(${name} PUBLIC ${folder})
endfunction()
