# cmake -P check_install.cmake with the variables set by CMakeLists.txt here.
# Fails with a message on the first thing that is not where it belongs.
function(fail)
  list(JOIN ARGN "" text)
  message(FATAL_ERROR "${text}")
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    fail("${command}: status ${status}\n${out}${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# A folder set to an absolute path would make this test write outside the
# scratch prefix.
foreach(dir MEX_DIR PYTHON_DIR LIBDIR BINDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message("install check skipped: ${dir} is the absolute path ${${dir}}")
    return()
  endif()
endforeach()

file(REMOVE_RECURSE ${PREFIX})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})

file(STRINGS ${BUILD_DIR}/install_manifest.txt installed)
foreach(path ${installed})
  string(FIND "${path}" "${PREFIX}/" at)
  if(NOT at EQUAL 0)
    fail("installed outside the prefix ${PREFIX}: ${path}")
  endif()
endforeach()

set(expected
  ${BINDIR}/spotfind
  ${LIBDIR}/libspot.a
  ${INCLUDEDIR}/spotfind/core/buffer.h
  ${INCLUDEDIR}/spotfind/detect/find_blobs.h
  ${INCLUDEDIR}/spotfind/pnm/pnm.h
  ${INCLUDEDIR}/spotfind/render/render.h
  ${LIBDIR}/cmake/spotfind/spotfindConfig.cmake
  ${LIBDIR}/cmake/spotfind/spotfindConfigVersion.cmake)
if(SPOTS)
  list(APPEND expected ${BINDIR}/spots)
endif()
if(IMAGEIO)
  list(APPEND expected ${LIBDIR}/libspot_imageio.a ${INCLUDEDIR}/spotfind/imageio/image_reader.h
    ${LIBDIR}/cmake/spotfind/spotfindImageioTargets.cmake)
endif()
if(MEX)
  list(APPEND expected ${MEX_DIR}/spotscan.mex ${MEX_DIR}/spotpaint.mex)
  file(GLOB help RELATIVE ${SOURCE_DIR}/mex ${SOURCE_DIR}/mex/*.m)
  foreach(name ${help})
    list(APPEND expected ${MEX_DIR}/${name})
  endforeach()
endif()
if(PYTHON)
  list(APPEND expected ${PYTHON_DIR}/spotfind/__init__.py)
  file(GLOB extension ${PREFIX}/${PYTHON_DIR}/spotfind/_core*.so)
  if(NOT extension)
    fail("no extension module _core in ${PREFIX}/${PYTHON_DIR}/spotfind")
  endif()
endif()
foreach(path ${expected})
  if(NOT EXISTS ${PREFIX}/${path})
    fail("not installed: ${PREFIX}/${path}")
  endif()
endforeach()

# The installed programs run from the prefix.
set(scratch ${PREFIX}/../scratch)
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
run(${PREFIX}/${BINDIR}/spotfind ${SOURCE_DIR}/examples/chelsea.ppm ${scratch}/ellipses.ppm)
if(SPOTS)
  run(${PREFIX}/${BINDIR}/spots --version)
endif()

# A project of its own finds the package and links the library. Under the
# sanitizers the library needs their runtimes at link time (LINK_FLAGS).
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${scratch}/consumer
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  -DWITH_IMAGEIO=${IMAGEIO})
run(${CMAKE_COMMAND} --build ${scratch}/consumer)
run(${scratch}/consumer/count_blobs ${SOURCE_DIR}/examples/chelsea.ppm)
if(NOT run_output MATCHES "^[1-9][0-9]* blobs\n$")
  fail("count_blobs printed '${run_output}'")
endif()
message("consumer: ${run_output}")
set(chelsea_blobs "${run_output}")

# The installed image reader: a PNG gives the blobs of the PPM of the same
# pixels, and a file that is no image a message naming it.
if(IMAGEIO)
  run(${scratch}/consumer/count_image_blobs ${SOURCE_DIR}/examples/chelsea.ppm)
  if(NOT run_output STREQUAL "${chelsea_blobs}")
    fail("count_image_blobs chelsea.ppm printed '${run_output}', count_blobs '${chelsea_blobs}'")
  endif()
  if(FIXTURES)
    run(${scratch}/consumer/count_blobs ${FIXTURES}/rgb8.ppm)
    set(ppm_blobs "${run_output}")
    run(${scratch}/consumer/count_image_blobs ${FIXTURES}/rgb8.png)
    if(NOT run_output STREQUAL "${ppm_blobs}" OR NOT run_output MATCHES "^[1-9][0-9]* blobs\n$")
      fail("count_image_blobs rgb8.png printed '${run_output}', count_blobs rgb8.ppm '${ppm_blobs}'")
    endif()
    message("consumer through spotfind::imageio, rgb8.png: ${run_output}")
  endif()
  file(WRITE ${scratch}/notes.txt "not an image\n")
  execute_process(COMMAND ${scratch}/consumer/count_image_blobs ${scratch}/notes.txt
    RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 1 OR NOT err MATCHES "^count_image_blobs: [^\n]*notes.txt: [^\n]+\n$")
    fail("count_image_blobs notes.txt: status ${status}, '${err}'")
  endif()
endif()

# The installed Python package imports from the prefix (not under the
# sanitizers: the interpreter would need their runtimes preloaded).
if(PYTHON AND NOT SANITIZE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PREFIX}/${PYTHON_DIR}
      ${PYTHON_EXECUTABLE} -c "import spotfind; print(spotfind.__file__)"
    WORKING_DIRECTORY ${scratch}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}" "${PREFIX}/${PYTHON_DIR}/spotfind/" at)
  if(NOT status EQUAL 0 OR NOT at EQUAL 0)
    fail("import spotfind from ${PREFIX}/${PYTHON_DIR}: status ${status}\n${out}${err}")
  endif()
endif()
