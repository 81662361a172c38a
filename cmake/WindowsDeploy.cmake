# Lays the DLLs a Windows program folder needs beside its programs, found by walking the imports
# that `objdump -p` lists, from every .exe and .dll of the folder and of every DLL brought in,
# until nothing is missing; then checks that every import of every .exe and .dll there is either
# in the folder or one of Windows' own DLLs (windows-system-dlls.txt beside this file). Run by
# the program's install (app/CMakeLists.txt); on its own, with CHECK_ONLY, it only checks:
#   cmake -DFOLDER=build/windows-app/install -DOBJDUMP=x86_64-w64-mingw32-objdump -DCHECK_ONLY=ON \
#     -P cmake/WindowsDeploy.cmake
# FOLDER: the program folder. SEARCH: the folders DLLs are taken from (the libraries' prefix, the
# compiler's runtime). OBJDUMP: the MinGW objdump.
cmake_minimum_required(VERSION 3.25)

if(NOT SYSTEM_DLLS)
  set(SYSTEM_DLLS "${CMAKE_CURRENT_LIST_DIR}/windows-system-dlls.txt")
endif()
file(STRINGS "${SYSTEM_DLLS}" _lines)
set(_system)
foreach(_line ${_lines})
  string(STRIP "${_line}" _line)
  if(_line STREQUAL "" OR _line MATCHES "^#")
    continue()
  endif()
  string(TOLOWER "${_line}" _line)
  list(APPEND _system "${_line}")
endforeach()

# Windows finds a DLL by name without regard to case; the loader looks in the program's own
# folder, so a plugin's imports come from there too.
function(_imports file out)
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE _dump
                  RESULT_VARIABLE _status ERROR_VARIABLE _error)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${file}: ${_error}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" _names "${_dump}")
  list(TRANSFORM _names REPLACE "DLL Name: " "")
  list(TRANSFORM _names STRIP)
  set(${out} ${_names} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE _queue LIST_DIRECTORIES false "${FOLDER}/*.exe" "${FOLDER}/*.dll")
file(GLOB _root_dlls LIST_DIRECTORIES false "${FOLDER}/*.dll")
set(_present)
foreach(_dll ${_root_dlls})
  get_filename_component(_name "${_dll}" NAME)
  string(TOLOWER "${_name}" _name)
  list(APPEND _present "${_name}")
endforeach()

set(_missing)
set(_copied)
while(_queue)
  list(POP_FRONT _queue _file)
  _imports("${_file}" _names)
  foreach(_name ${_names})
    string(TOLOWER "${_name}" _lower)
    if(_lower IN_LIST _system OR _lower IN_LIST _present)
      continue()
    endif()
    set(_found)
    if(NOT CHECK_ONLY)
      foreach(_dir ${SEARCH})
        if(EXISTS "${_dir}/${_name}")
          set(_found "${_dir}/${_name}")
          break()
        endif()
      endforeach()
    endif()
    if(_found)
      file(COPY "${_found}" DESTINATION "${FOLDER}")
      list(APPEND _present "${_lower}")
      list(APPEND _copied "${_name}")
      list(APPEND _queue "${FOLDER}/${_name}")
    else()
      file(RELATIVE_PATH _relative "${FOLDER}" "${_file}")
      list(APPEND _missing "${_relative} imports ${_name}")
    endif()
  endforeach()
endwhile()

if(_copied)
  list(JOIN _copied ", " _copied)
  message(STATUS "Laid beside the program: ${_copied}")
endif()
if(_missing)
  list(JOIN _missing "\n  " _missing)
  message(FATAL_ERROR "DLLs neither in ${FOLDER} nor among Windows' own "
                      "(${SYSTEM_DLLS}):\n  ${_missing}")
endif()
message(STATUS "Every import of every program and DLL in ${FOLDER} is there or Windows' own")
