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

# zul_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS l...])
# A GoogleTest binary linked with the library objects (no start-up), registered with ctest.
# The built catalog comes first: diagnostics are checked by their texts, never skipped.
function(zul_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zul_core ${ARG_LIBS} GTest::gtest_main)
  zul_program_flags(${name})
  add_dependencies(${name} zul_catalog)
  target_compile_definitions(${name} PRIVATE
    ZUL_BUILD_DIR="${PROJECT_BINARY_DIR}"
    ZUL_CATALOG_DIR="${ZUL_CATALOG_BUILD_DIR}"
    ZUL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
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
