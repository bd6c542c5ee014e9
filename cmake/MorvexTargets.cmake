# Each module is the set of .cpp files in its folders, so adding a file needs no build edit.
file(WRITE ${CMAKE_BINARY_DIR}/morvex_empty.cpp "// placeholder for a module without sources yet\n")

function(morvex_sources out)
  set(files "")
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  if(NOT files)
    set(files ${CMAKE_BINARY_DIR}/morvex_empty.cpp)
  endif()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# morvex_test(name DIRS dir... LIBS lib...): one GoogleTest executable per test folder.
function(morvex_test name)
  cmake_parse_arguments(T "" "" "DIRS;LIBS;PROPERTIES" ${ARGN})
  set(files "")
  foreach(dir IN LISTS T_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND files ${found})
  endforeach()
  if(NOT files)
    return()
  endif()
  add_executable(${name} ${files})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    MORVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MORVEX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    MORVEX_SHARED_DIR="${MORVEX_SHARED_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
