# One static library per layer, built from every .cpp in the layer's folder (tests excluded), so that
# adding a source file never means editing a list. Tests live in <layer>/tests/<label>/*Test.cpp: each
# file becomes one executable whose tests carry the folder's name as their CTest label.

set(NODLET_LAYERS "" CACHE INTERNAL "")

function(nodlet_layer name)
  cmake_parse_arguments(L "" "" "PUBLIC_LIBS;PRIVATE_LIBS;INCLUDES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests/")
  if(NOT sources)
    return()
  endif()
  set(target nodlet_${name})
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/app ${L_INCLUDES})
  target_link_libraries(${target} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  target_compile_definitions(${target} PUBLIC
    NODLET_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    $<$<BOOL:${NODLET_DEV_ASSETS}>:NODLET_DEV_ASSETS=1>)
  set(NODLET_LAYERS ${NODLET_LAYERS} ${name} CACHE INTERNAL "")
endfunction()

function(nodlet_add_layer_tests)
  if(NOT BUILD_TESTING)
    return()
  endif()
  foreach(layer ${NODLET_LAYERS})
    file(GLOB test_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/app/${layer}/tests/*)
    foreach(dir ${test_dirs})
      if(NOT IS_DIRECTORY ${dir})
        continue()
      endif()
      get_filename_component(label ${dir} NAME)
      file(GLOB tests CONFIGURE_DEPENDS ${dir}/*Test.cpp)
      foreach(test_source ${tests})
        get_filename_component(test_name ${test_source} NAME_WE)
        set(exe ${layer}_${label}_${test_name})
        add_executable(${exe} ${test_source})
        target_link_libraries(${exe} PRIVATE nodlet_${layer} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
        if(TARGET nodlet_testsupport)
          target_link_libraries(${exe} PRIVATE nodlet_testsupport)
        endif()
        target_compile_definitions(${exe} PRIVATE NODLET_BINARY_DIR="${CMAKE_BINARY_DIR}")
        set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
        gtest_discover_tests(${exe}
          PROPERTIES LABELS ${label}
          DISCOVERY_TIMEOUT 60)
      endforeach()
    endforeach()
  endforeach()
endfunction()
