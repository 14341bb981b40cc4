# Installs the build tree into a fresh prefix, then configures, builds and runs the consumer
# project against it. Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "step failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(required ${LIBDIR}/libtarvic_lib.so include/tarvic/node/service_reply.hpp
    include/tarvic_platform/rclcpp/rclcpp.hpp ${LIBDIR}/cmake/tarvic/tarvicConfig.cmake)
  if(NOT EXISTS "${prefix}/${required}")
    message(FATAL_ERROR "not installed: ${required}")
  endif()
endforeach()
run_step(${CMAKE_COMMAND} -S "${SOURCE_DIR}/test/install_consumer" -B "${WORK_DIR}/consumer"
  "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_BUILD_TYPE=Release)
run_step(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run_step("${WORK_DIR}/consumer/tarvic_consumer")
message(STATUS "consumer project built and ran against ${prefix}")
