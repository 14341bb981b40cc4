# Runs the scene test program with TARVIC_GLB_KEEP_DIR pointing at a freshly emptied SCENE_DIR.
if(NOT SCENE_DIR OR NOT TEST_PROGRAM)
  message(FATAL_ERROR "SCENE_DIR and TEST_PROGRAM must be set")
endif()
file(REMOVE_RECURSE ${SCENE_DIR})
file(MAKE_DIRECTORY ${SCENE_DIR})
# A file with the binary glTF magic and nothing valid after it, for the runner's own check.
file(WRITE ${SCENE_DIR}_broken/broken.glb "glTF this is not a scene")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env TARVIC_GLB_KEEP_DIR=${SCENE_DIR} ${TEST_PROGRAM}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_PROGRAM} failed (${result})")
endif()
