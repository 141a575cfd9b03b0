# Writes a copy of SOURCE in which the two arguments of the call of diagnostic 0031-034 change
# places: a call that the diagnostic check must refuse.
#
#   cmake -DSOURCE=signals.cpp -DOUTPUT=signals_swapped.cpp -P swap_arguments.cmake
file(READ "${SOURCE}" text)
string(REGEX MATCH "num\\(\"0031-034\"\\),[ \n]*([^,;]+),[ \n]*([^;]+)\\);" call "${text}")
if(NOT call)
  message(FATAL_ERROR "swap_arguments: no call of 0031-034 with two arguments in ${SOURCE}")
endif()
string(REPLACE "${call}" "num(\"0031-034\"), ${CMAKE_MATCH_2}, ${CMAKE_MATCH_1});" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
