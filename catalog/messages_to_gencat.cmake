# Turns the readable message table into gencat source for message set 1.
#
#   cmake -DMESSAGES=messages.txt -DIDS=zul/msgids.h -DOUTPUT=vozul.msg -P messages_to_gencat.cmake
#
# IDS is the generated header of message numbers (#define ZUL_MSG_0031_330 331), so the
# numbering here is the one the library passes to the catalog. Every id must appear once, in
# number order; an unknown, missing, repeated or misplaced id, a line that is not an id, one
# blank and a text, a character outside printable ASCII or a backslash escape that gencat
# would read differently from what the table means fails with a message naming the line.
# OUTPUT is written only when the whole table is good.
cmake_minimum_required(VERSION 3.25)

foreach(var MESSAGES IDS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "messages_to_gencat: ${var} is not given")
  endif()
endforeach()

# --- message numbers -------------------------------------------------------------------------
file(STRINGS "${IDS}" id_lines REGEX "^#define ZUL_MSG_0031_[0-9A-Z]+ [0-9]+$")
set(count 0)
foreach(def IN LISTS id_lines)
  string(REGEX MATCH "^#define ZUL_MSG_(0031_[0-9A-Z]+) ([0-9]+)$" _ "${def}")
  string(REPLACE "_" "-" id "${CMAKE_MATCH_1}")
  set(number_of_${id} ${CMAKE_MATCH_2})
  set(id_of_${CMAKE_MATCH_2} ${id})
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "messages_to_gencat: no message numbers in ${IDS}")
endif()

# --- the table --------------------------------------------------------------------------------
# CMake lists split at ";" and treat "[", "]" and "\" specially, all of which a text may hold:
# stand them in by control characters (which no accepted line can contain) until output.
file(READ "${MESSAGES}" table)
string(ASCII 1 ph_backslash)
string(ASCII 2 ph_semicolon)
string(ASCII 3 ph_open)
string(ASCII 4 ph_close)
string(REPLACE "\\" "${ph_backslash}" table "${table}")
string(REPLACE ";" "${ph_semicolon}" table "${table}")
string(REPLACE "[" "${ph_open}" table "${table}")
string(REPLACE "]" "${ph_close}" table "${table}")
string(REPLACE "\n" ";" lines "${table}")

set(errors "")
macro(table_error text)
  string(APPEND errors "${MESSAGES}:${line_no}: ${text}\n")
endmacro()

set(out "$ Generated from messages.txt by messages_to_gencat.cmake: do not edit.\n$set 1\n")
set(line_no 0)
set(last 0)
foreach(line IN LISTS lines)
  math(EXPR line_no "${line_no} + 1")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  # Printable ASCII only (the placeholders stand for printable characters).
  string(REGEX REPLACE "[ -~${ph_backslash}${ph_semicolon}${ph_open}${ph_close}]" "" stray "${line}")
  if(NOT stray STREQUAL "")
    table_error("a character outside printable ASCII (a tab, a carriage return or a non-ASCII byte)")
    continue()
  endif()
  if(NOT line MATCHES "^([^ ]+) [^ ]")
    table_error("expected an id, one blank and the text")
    continue()
  endif()
  set(id "${CMAKE_MATCH_1}")
  if(NOT DEFINED number_of_${id})
    table_error("unknown id ${id}")
    continue()
  endif()
  set(number ${number_of_${id}})
  if(DEFINED seen_${id})
    table_error("${id} repeats the line ${seen_${id}}")
    continue()
  endif()
  set(seen_${id} ${line_no})
  if(number LESS_EQUAL last)
    table_error("${id} is out of order: it belongs before ${id_of_${last}}")
    continue()
  endif()
  math(EXPR expected "${last} + 1")
  if(number GREATER expected)
    math(EXPR before "${number} - 1")
    if(expected EQUAL before)
      table_error("${id_of_${expected}} is missing before ${id}")
    else()
      table_error("${id_of_${expected}} to ${id_of_${before}} are missing before ${id}")
    endif()
  endif()
  set(last ${number})
  # gencat reads \n, \t, \\ and octal escapes and drops the backslash of any other; a
  # backslash at the end would join the next line. Allow only the three that say what they
  # mean.
  string(REPLACE "${ph_backslash}${ph_backslash}" "" unescaped "${line}")
  string(REGEX REPLACE "${ph_backslash}[nt]" "" unescaped "${unescaped}")
  if(unescaped MATCHES "${ph_backslash}")
    table_error("a backslash that is not part of \\n, \\t or \\\\")
    continue()
  endif()
  string(APPEND out "${number} ${line}\n")
endforeach()
if(last LESS count)
  math(EXPR expected "${last} + 1")
  if(expected EQUAL count)
    string(APPEND errors "${MESSAGES}: ${id_of_${count}} is missing at the end\n")
  else()
    string(APPEND errors
      "${MESSAGES}: ${id_of_${expected}} to ${id_of_${count}} are missing at the end\n")
  endif()
endif()
if(NOT errors STREQUAL "")
  # One fault a line, as file:line: text, unwrapped (FATAL_ERROR would reflow it).
  message(NOTICE "${errors}")
  message(FATAL_ERROR "messages_to_gencat: the message table is not valid")
endif()

string(REPLACE "${ph_backslash}" "\\" out "${out}")
string(REPLACE "${ph_semicolon}" ";" out "${out}")
string(REPLACE "${ph_open}" "[" out "${out}")
string(REPLACE "${ph_close}" "]" out "${out}")
file(WRITE "${OUTPUT}" "${out}")
