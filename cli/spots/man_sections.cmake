# Writes the help2man include file of spots: the help of each subcommand as
# its own man page section, preformatted.
# cmake -DSPOTS=program -DOUT=file -P man_sections.cmake
set(text "")
foreach(command detect sweep info)
  execute_process(COMMAND ${SPOTS} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${SPOTS} ${command} --help failed")
  endif()
  string(TOUPPER "${command}" title)
  # Backslashes are roff escapes, and \& keeps a leading . or ' from being a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "\n" "\n\\&" help "\\&${help}")
  string(APPEND text "[SPOTS ${title}]\n.nf\n${help}\n.fi\n")
endforeach()
file(WRITE ${OUT} "${text}")
