# bg_module(Name DEPS a b c): a static library from every .cpp in the calling folder;
# an interface library while the folder has headers only. Headers are included as
# "Name/Header.hpp" from the Sources folder.
function(bg_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Sources)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/Sources)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# The slow file system of the tests (Tests/SlowFuse) is built where libfuse3 is found.
if(BG_TESTS)
  pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
endif()

# bg_use_slow_mount(Target): `Target` may include "SlowFuse/SlowMount.hpp", which finds the
# file system through BG_SLOW_FUSE (left undefined without libfuse3, and the header says so).
function(bg_use_slow_mount target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  if(FUSE3_FOUND AND BG_TESTS)
    target_compile_definitions(${target} PRIVATE BG_SLOW_FUSE="$<TARGET_FILE:slow-fuse>")
    add_dependencies(${target} slow-fuse)
  endif()
endfunction()

# bg_test(Name DEPS a b c): one GoogleTest executable from every .cpp in the calling folder.
# With OWN_RUNS the folder makes its ctest entries itself (bg_test_runs).
function(bg_test name)
  cmake_parse_arguments(ARG "OWN_RUNS" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  bg_use_slow_mount(${name})
  # Another process holding a database's write lock (Tests/LockHolder, Support/OtherProcessLock.hpp).
  target_compile_definitions(${name} PRIVATE BG_HOLD_WRITE_LOCK="$<TARGET_FILE:hold-write-lock>")
  add_dependencies(${name} hold-write-lock)
  if(NOT ARG_OWN_RUNS)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "LANG=C.UTF-8;TZ=UTC" TIMEOUT 600)
  endif()
endfunction()

# bg_test_runs(Target Name Shards FILTER f [ENVIRONMENT e...]): the tests of Target that the
# filter selects, as ctest entries that run beside each other: Name alone, or Name1ofN to NameNofN.
# Each entry keeps well under its limit with twice the cores busy and a build beside it, so a
# suite that grows gets more shards, never a longer limit.
function(bg_test_runs target name shards)
  cmake_parse_arguments(ARG "" "FILTER" "ENVIRONMENT" ${ARGN})
  math(EXPR last "${shards} - 1")
  foreach(shard RANGE 0 ${last})
    set(test ${name})
    if(shards GREATER 1)
      math(EXPR number "${shard} + 1")
      string(APPEND test "${number}of${shards}")
    endif()
    set(environment "LANG=C.UTF-8" "TZ=UTC" ${ARG_ENVIRONMENT} "GTEST_FILTER=${ARG_FILTER}"
        "GTEST_TOTAL_SHARDS=${shards}" "GTEST_SHARD_INDEX=${shard}")
    add_test(NAME ${test} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${test} PROPERTIES TIMEOUT 600 ENVIRONMENT "${environment}")
  endforeach()
endfunction()

# bg_sanitized_programs(Out Dir): the executables defined in Dir and below that are built with
# the sanitizers (the test tools that leave them out are skipped).
function(bg_sanitized_programs out dir)
  set(found)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(options DIRECTORY ${dir} LINK_OPTIONS)
  if(options MATCHES "sanitize=address")
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND found ${target})
      endif()
    endforeach()
  endif()
  get_directory_property(subdirectories DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    bg_sanitized_programs(below ${subdirectory})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
