# ctest's gtest_row_names: every parameterised GoogleTest row says which
# case it is, so that a failing row in a CI log names its case. Its name
# comes from a name generator (not the index GoogleTest gives by default),
# and GoogleTest's "where GetParam() = ..." line shows the row's name (a
# PrintTo for the row type), not a dump of its bytes.
#
#   cmake [-DEMULATOR=wine] -P cmake/row_names.cmake test-binary...
set(problems "")
math(EXPR last "${CMAKE_ARGC} - 1")
set(first 0)
foreach(i RANGE ${last})
  if(CMAKE_ARGV${i} STREQUAL "-P")
    math(EXPR first "${i} + 2")
  endif()
endforeach()
foreach(i RANGE ${first} ${last})
  set(exe "${CMAKE_ARGV${i}}")
  get_filename_component(bin "${exe}" NAME)
  execute_process(COMMAND ${EMULATOR} "${exe}" --gtest_list_tests
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${bin} --gtest_list_tests: status ${rc}\n${err}")
  endif()
  # One list entry per line: the printed values may hold semicolons.
  string(REPLACE ";" "," out "${out}")
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\n" ";" lines "${out}")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ][^ ]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)  # GetParam\\(\\) = (.*)$")
      set(row "${suite}.${CMAKE_MATCH_1}")
      set(value "${CMAKE_MATCH_2}")
      if(row MATCHES "/[0-9]+$")
        string(APPEND problems "  ${bin}: ${row}: named by its index; give INSTANTIATE_TEST_SUITE_P a name generator\n")
      endif()
      if(value MATCHES "^[0-9]+-byte object <")
        string(APPEND problems "  ${bin}: ${row}: GetParam() prints as bytes; give the row type a PrintTo that writes its name\n")
      endif()
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "Parameterised rows that do not say which case they are:\n${problems}")
endif()
