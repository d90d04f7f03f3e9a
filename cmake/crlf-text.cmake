# Writes a document for the Windows and DOS zips: IN with CRLF line ends in OUT, a man page
# (MAN=ON) rendered as plain text first, without bold, underlining or overstrikes. Run as
#   cmake -DIN=veskan.1 -DOUT=veskan.txt -DMAN=ON -P cmake/crlf-text.cmake
if(MAN)
  execute_process(COMMAND groff -man -Tascii -P-cbou -ww ${IN}
    OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff could not render ${IN} without a warning (${status}):\n${warnings}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
