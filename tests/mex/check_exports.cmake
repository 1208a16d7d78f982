# Fails unless each plug-in's dynamic symbol table defines mexFunction and
# nothing else. Run with -DNM=<nm> -DPLUGINS=<a.mex;b.mex>.
foreach(plugin ${PLUGINS})
  execute_process(COMMAND ${NM} -D --defined-only ${plugin}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${plugin}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^.* " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names STREQUAL "mexFunction")
    message(FATAL_ERROR "${plugin} exports: ${names} (expected mexFunction only)")
  endif()
  message(STATUS "${plugin}: exports mexFunction only")
endforeach()
