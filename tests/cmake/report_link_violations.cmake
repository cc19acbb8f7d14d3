# Fails with the list of libraries that a family links against the rules of link_hygiene.cmake.
if(VIOLATIONS)
  string(REPLACE ";" "\n  " lines "${VIOLATIONS}")
  message(FATAL_ERROR "Families link more than they use:\n  ${lines}")
endif()
message(STATUS "Every family links only what it uses.")
