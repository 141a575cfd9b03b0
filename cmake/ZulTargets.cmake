# Compile and link settings shared by zul's own targets, and helpers for tests.

set(ZUL_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wformat=2 -Wundef)
if(ZUL_WERROR)
  list(APPEND ZUL_WARNINGS -Werror)
endif()

# The library: C++ without exceptions, RTTI or thread-safe static guards (all of which would
# pull in the C++ runtime), every symbol hidden unless marked for export. Every source sees the
# diagnostic check first, which holds each diagnostic call to its catalog text.
function(zul_library_flags target)
  target_compile_options(${target} PRIVATE
    ${ZUL_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables>
    -fvisibility=hidden -fno-strict-aliasing
    "SHELL:-include ${PROJECT_SOURCE_DIR}/src/messages/diagnostic_check.h")
  target_include_directories(${target} PRIVATE ${ZUL_GENERATED_SRC})
  add_dependencies(${target} zul_message_conversions)
endfunction()

# Test and tool code: same warnings, ordinary C++.
function(zul_program_flags target)
  target_compile_options(${target} PRIVATE ${ZUL_WARNINGS})
endfunction()

# Sanitizer builds run every test command under tests/support/sanitizer_guard.sh, which fails
# the test when any of its processes wrote a sanitizer report; the reports go to a directory
# per run under the build tree.
include(GoogleTest)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(ZUL_TEST_GUARD ${PROJECT_SOURCE_DIR}/tests/support/sanitizer_guard.sh)
endif()
set(ZUL_TEST_ENVIRONMENT "ZUL_SANITIZER_LOG_ROOT=${PROJECT_BINARY_DIR}/sanitizer-logs")

# zul_guard_test(TARGET): the target, run as a test, runs under the guard in sanitizer builds.
function(zul_guard_test target)
  if(ZUL_TEST_GUARD)
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ZUL_TEST_GUARD})
  endif()
endfunction()

# zul_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS l...] [SLOW_CASES Suite.Case...]
#               [SERIAL] [TIMEOUT seconds])
# A GoogleTest binary linked with the library objects (no start-up). Each of its cases is a
# ctest test of its own, named NAME.Suite.Case, so failures, -j and --repeat work per case;
# SERIAL cases never run beside another test. The cases named by SLOW_CASES (gtest filter
# patterns; a binary with LABELS has none) get the label "slow": the test command runs them
# after the rest (ctest -LE slow, then -L slow); LABELS slow does that for a whole binary. The built catalog comes first: diagnostics are checked by
# their texts, never skipped.
# Every test binary is named for the folder it lives in: tests/<folder>/ holds <folder>_test or
# <folder>_<what>_test, so a name says where its sources are.
function(zul_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;SLOW_CASES" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT name MATCHES "^${folder}(_[a-z0-9_]+)?_test$")
    message(FATAL_ERROR "test binary ${name} in tests/${folder}: name it ${folder}_<what>_test")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # Every test can use the process runner, the forked-child runner and scratch directories
  # (tests/support).
  target_link_libraries(${name} PRIVATE zul_core ${ARG_LIBS} zul_test_child GTest::gtest_main)
  zul_program_flags(${name})
  add_dependencies(${name} zul_catalog)
  target_compile_definitions(${name} PRIVATE
    ZUL_BUILD_DIR="${PROJECT_BINARY_DIR}"
    ZUL_CATALOG_DIR="${ZUL_CATALOG_BUILD_DIR}"
    ZUL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  zul_guard_test(${name})
  set(properties TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${ZUL_TEST_ENVIRONMENT}")
  if(ARG_SERIAL)
    list(APPEND properties RUN_SERIAL TRUE)
  endif()
  # Parameter values print as raw bytes (addresses among them): names keep the value index.
  # The slow cases are a second discovery of the same binary, filtered to them.
  set(discover TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  set(rest_filter "")
  if(ARG_SLOW_CASES)
    if(ARG_LABELS)
      # Discovered properties cannot carry a list: one label per case.
      message(FATAL_ERROR "${name}: SLOW_CASES in a binary with LABELS")
    endif()
    list(JOIN ARG_SLOW_CASES ":" slow_filter)
    set(rest_filter TEST_FILTER "-${slow_filter}")
    gtest_discover_tests(${name} ${discover} TEST_FILTER "${slow_filter}"
      PROPERTIES ${properties} LABELS slow)
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} ${discover} ${rest_filter} PROPERTIES ${properties})
endfunction()

# zul_add_task_program(NAME SOURCES src... [LIBS lib...])
# A program linked with the real libzul.so, so the loader runs start-up before its main.
function(zul_add_task_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zul ${ARG_LIBS})
  zul_program_flags(${name})
  set_target_properties(${name} PROPERTIES BUILD_RPATH "$<TARGET_FILE_DIR:zul>")
endfunction()

# zul_add_requests_test(NAME SOURCE)
# A services test against the test's own daemon end of the control pipe
# (tests/services/daemon_side.h), with the message routines stood in for at link time.
function(zul_add_requests_test name source)
  zul_add_gtest(${name} SOURCES ${source} LIBS zul_requests_support)
  target_link_options(${name} PRIVATE -Wl,--wrap=_sayMessage_noX -Wl,--wrap=_sayDebug_noX)
endfunction()

# zul_static_runtime(TARGET): the launcher and the daemon are linked statically, C library
# included, as position-independent executables (so they keep their random load address).
# Every job starts both, and on i386 the loader's work for the shared C library and the C++
# run-time was about a third of their start (its system calls trap through int $0x80 there).
# What they use of the C library's locale and character-set support reads the same installed
# files at run time as a dynamic program does. Sanitizer builds keep the shared run-time their
# instrumentation expects.
# A toolchain without the static C library (or without static-pie support) links them with the
# static C++ run-time alone, as before.
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("#include <string>\nint main(int c, char**) { return static_cast<int>(std::to_string(c).size()); }"
                            ZUL_CAN_LINK_STATIC_PIE)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
function(zul_static_runtime target)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  if(ZUL_CAN_LINK_STATIC_PIE)
    target_link_options(${target} PRIVATE -static-pie)
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# Valgrind memcheck: a report makes the process exit with status 1, which fails the test.
# Not in the sanitizer builds, whose run-times and valgrind cannot share a process.
find_program(ZUL_VALGRIND valgrind)
if(ZUL_VALGRIND AND NOT ZUL_TEST_GUARD)
  set(ZUL_MEMCHECK ON)
else()
  set(ZUL_MEMCHECK OFF)
endif()
set(ZUL_MEMCHECK_FLAGS --tool=memcheck --error-exitcode=1 --quiet --trace-children=no)

# zul_memcheck_twin(TARGET): the same program linked against the shared C library, in
# memcheck-bin/ beside the twin of the other tool (zul runs the zuld beside it). Memcheck watches
# allocations by putting its own malloc in place of the shared C library's, which it cannot do in
# a static program, so the whole-job memcheck test runs the twins: the same code, linked the way
# memcheck can follow.
set(ZUL_MEMCHECK_BIN_DIR ${PROJECT_BINARY_DIR}/memcheck-bin)
function(zul_memcheck_twin target)
  if(NOT ZUL_MEMCHECK)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(output_name ${target} OUTPUT_NAME)
  add_executable(${target}_memcheck ${sources})
  set_target_properties(${target}_memcheck PROPERTIES OUTPUT_NAME ${output_name}
    RUNTIME_OUTPUT_DIRECTORY ${ZUL_MEMCHECK_BIN_DIR})
  target_link_libraries(${target}_memcheck PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
  target_compile_definitions(${target}_memcheck PRIVATE
    $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  zul_program_flags(${target}_memcheck)
endfunction()

# zul_add_memcheck_test(NAME COMMAND cmd args...)
# Runs the command under valgrind memcheck as a ctest test labelled "memcheck"; a memcheck
# report (or any other failure of the command) fails it. This is how the launcher, the daemon
# and a whole job are put under memcheck.
function(zul_add_memcheck_test name)
  if(NOT ZUL_MEMCHECK)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${ZUL_VALGRIND} ${ZUL_MEMCHECK_FLAGS} ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS memcheck TIMEOUT 300
    ENVIRONMENT "${ZUL_TEST_ENVIRONMENT}")
endfunction()
