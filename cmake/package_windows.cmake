# Builds the zip of the Windows program (run by the package_windows target):
# quelmix.exe, its INI and README in Windows' terms (packaging/windows/),
# sample.xml, and the manual page as text, the text files with CRLF line
# ends as Windows editors expect. Expects PROGRAM, SOURCE, STAGE, ZIP and
# GROFF.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${PROGRAM} DESTINATION ${STAGE})
# The sample keeps its bytes (CRLF already, Latin-1): it is a file to convert.
file(COPY ${SOURCE}/examples/sample.xml DESTINATION ${STAGE})

function(crlf_text from to)
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${STAGE}/${to} "${text}")
endfunction()

crlf_text(${SOURCE}/packaging/windows/quelmix.ini quelmix.ini)
crlf_text(${SOURCE}/packaging/windows/README.txt README.txt)
# The manual page as plain UTF-8 text (no overstriking, no escapes), as the
# README is.
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-c -P-b -P-u -P-o ${SOURCE}/docs/quelmix.1
                OUTPUT_FILE ${STAGE}/quelmix.man RESULT_VARIABLE rendered)
if(NOT rendered EQUAL 0)
  message(FATAL_ERROR "groff could not render the manual page")
endif()
crlf_text(${STAGE}/quelmix.man quelmix.txt)
file(REMOVE ${STAGE}/quelmix.man)

file(REMOVE ${ZIP})
file(GLOB staged RELATIVE ${STAGE} ${STAGE}/*)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${staged} WORKING_DIRECTORY ${STAGE}
                RESULT_VARIABLE zipped)
if(NOT zipped EQUAL 0)
  message(FATAL_ERROR "the zip could not be made")
endif()
message(STATUS "Made ${ZIP}")
