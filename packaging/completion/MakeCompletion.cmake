# Makes the bash completion from its template: cmake -DNAMES=tarvel-control-names -DIN=... -DOUT=... -P
foreach(which set state)
  execute_process(COMMAND ${NAMES} ${which} OUTPUT_VARIABLE names RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR names STREQUAL "")
    message(FATAL_ERROR "${NAMES} ${which} failed (${status})")
  endif()
  string(TOUPPER ${which} WHICH)
  set(TARVEL_${WHICH}_CONTROLS "${names}")
endforeach()
configure_file(${IN} ${OUT}.tmp @ONLY)
file(RENAME ${OUT}.tmp ${OUT})
