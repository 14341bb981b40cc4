# Installs the build tree into a fresh prefix, then configures, builds and runs the consumer
# project against it. Arguments: BUILD_DIR, SOURCE_DIR, WORK_DIR, LIBDIR, WITH_ROS2 (the build's mode),
# CXX_COMPILER and SANITIZER_FLAGS (the build's compiler and sanitizer, if any).
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "step failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

run_step(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
set(required ${LIBDIR}/libtarvic_lib.so include/tarvic/config/spot_config.hpp lib/tarvic/tarvic
  lib/tarvic/tarvic_component share/tarvic/config/spot_config.yaml
  include/tarvic_platform/orvane_base_utils/base64.hpp)
if(WITH_ROS2)
  # ament's package config and index entries (the component's too, for `ros2 component types`);
  # the real rclcpp and orvane_protocol are used, so our stand-ins must not be installed to shadow them.
  list(APPEND required share/tarvic/cmake/tarvicConfig.cmake share/tarvic/package.xml
    share/ament_index/resource_index/packages/tarvic share/ament_index/resource_index/rclcpp_components/tarvic)
  set(absent include/tarvic_platform/rclcpp include/tarvic_platform/orvane_protocol)
else()
  list(APPEND required include/tarvic_platform/rclcpp/rclcpp.hpp
    include/tarvic_platform/orvane_protocol/srv/string_json.hpp ${LIBDIR}/cmake/tarvic/tarvicConfig.cmake)
  set(absent share/tarvic/cmake)
endif()
foreach(path ${required})
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
foreach(path ${absent})
  if(EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "installed, but not used in this mode: ${path}")
  endif()
endforeach()
run_step(${CMAKE_COMMAND} -S "${SOURCE_DIR}/test/install_consumer" -B "${WORK_DIR}/consumer"
  "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
  "-DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS}")
run_step(${CMAKE_COMMAND} --build "${WORK_DIR}/consumer")
run_step("${WORK_DIR}/consumer/tarvic_consumer")
message(STATUS "consumer project built and ran against ${prefix}")
