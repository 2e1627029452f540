# Makes the Windows release archive: the stripped .exe and LEIA-ME.txt, and
# nothing else. Run by the windows_zip target (cmake -P with -D settings):
#   EXE STRIP README VERSION OUT
cmake_minimum_required(VERSION 3.25)  # "@VERSION@" below is a literal
file(REMOVE_RECURSE ${OUT}.d)
file(MAKE_DIRECTORY ${OUT}.d)
execute_process(COMMAND ${STRIP} -o ${OUT}.d/brelvane-agent.exe ${EXE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "strip of ${EXE} failed")
endif()
# Notepad and the Explorer preview want CRLF, and a BOM to read UTF-8 for sure.
file(READ ${README} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
string(ASCII 239 187 191 bom)
file(WRITE ${OUT}.d/LEIA-ME.txt "${bom}${text}")
file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} --format=zip brelvane-agent.exe LEIA-ME.txt
  WORKING_DIRECTORY ${OUT}.d RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${OUT}.d)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip ${OUT} failed")
endif()
