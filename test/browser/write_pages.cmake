# Runs each page test program with TARVIC_PAGE_KEEP_DIR pointing at a freshly emptied PAGE_DIR.
# TEST_PROGRAMS separates the programs with '|'.
if(NOT PAGE_DIR OR NOT TEST_PROGRAMS)
  message(FATAL_ERROR "PAGE_DIR and TEST_PROGRAMS must be set")
endif()
file(REMOVE_RECURSE ${PAGE_DIR})
file(MAKE_DIRECTORY ${PAGE_DIR})
string(REPLACE "|" ";" programs "${TEST_PROGRAMS}")
foreach(program ${programs})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env TARVIC_PAGE_KEEP_DIR=${PAGE_DIR} ${program}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} failed (${result})")
  endif()
endforeach()
