# Gathers the program's own E_ texts from the non-test sources under internal/
# and cmd/: every string literal that begins with an E_ code, together with the
# literals that continue it. Run as a script:
#   cmake -DROOT=<source root> -DCODES=<file> -DTEXTS=<file> -P program-texts.cmake
# CODES gets the sorted distinct codes as a C++ list of literals (the scrubber
# keeps these whole), TEXTS the literals themselves (the tests run each one
# through the scrubber). Each file is rewritten only when its content changes.
cmake_minimum_required(VERSION 3.25)

file(GLOB_RECURSE _files "${ROOT}/internal/*.cpp" "${ROOT}/internal/*.hpp"
     "${ROOT}/cmd/*.cpp" "${ROOT}/cmd/*.hpp")
list(FILTER _files EXCLUDE REGEX "_test(_[a-z]+)?\\.(cpp|hpp)$")
list(FILTER _files EXCLUDE REGEX "/internal/testkit/")
list(SORT _files)

# CMake lists split at ";" and treat brackets specially: stand-ins keep the
# texts whole until they are written.
set(_semi "@VQ_SEMICOLON@")
set(_open "@VQ_OPEN@")
set(_close "@VQ_CLOSE@")
set(_char "([^\"\\\\\n]|\\\\.)")
set(_literal "\"${_char}*\"")
set(_text "\"E_[A-Z0-9_]+${_char}*\"([ \t\r\n]*${_literal})*")

set(_texts "")
set(_codes "")
foreach(_f IN LISTS _files)
  file(READ "${_f}" _content)
  string(REPLACE ";" "${_semi}" _content "${_content}")
  string(REPLACE "[" "${_open}" _content "${_content}")
  string(REPLACE "]" "${_close}" _content "${_content}")
  string(REGEX MATCHALL "${_text}" _found "${_content}")
  foreach(_t IN LISTS _found)
    # One line per text: continuation literals joined by a space.
    string(REGEX REPLACE "\"[ \t\r\n]+\"" "\" \"" _t "${_t}")
    list(APPEND _texts "${_t}")
    if(_t MATCHES "^\"(E_[A-Z0-9_]+)[^A-Za-z0-9_]")
      string(LENGTH "${CMAKE_MATCH_1}" _n)
      if(_n LESS_EQUAL 98)
        list(APPEND _codes "${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _texts)
list(REMOVE_DUPLICATES _codes)
list(SORT _codes)

function(vq_write_list path items)
  set(_out "// Generated from the program's sources; do not edit.\n")
  foreach(_i IN LISTS items)
    if(_i MATCHES "^\"")
      string(APPEND _out "${_i},\n")
    else()
      string(APPEND _out "\"${_i}\",\n")
    endif()
  endforeach()
  string(REPLACE "${_semi}" ";" _out "${_out}")
  string(REPLACE "${_open}" "[" _out "${_out}")
  string(REPLACE "${_close}" "]" _out "${_out}")
  set(_old "")
  if(EXISTS "${path}")
    file(READ "${path}" _old)
  endif()
  if(NOT _old STREQUAL _out)
    file(WRITE "${path}" "${_out}")
  endif()
endfunction()

vq_write_list("${CODES}" "${_codes}")
vq_write_list("${TEXTS}" "${_texts}")
