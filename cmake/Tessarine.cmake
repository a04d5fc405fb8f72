# Helpers shared by every module of the build.

set(TESSARINE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Source file names compiled into the program (panic locations, assertions,
# debug information) are relative to the source root ("app/logging/x.cpp"),
# never the absolute path of the machine that built it. Both spellings are
# mapped: the absolute one, and the one relative to the build folder that a
# compiler cache hands to the compiler.
file(RELATIVE_PATH TESSARINE_SOURCE_FROM_BUILD ${CMAKE_BINARY_DIR}
     ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" TESSARINE_SOURCE_FROM_BUILD
       "${TESSARINE_SOURCE_FROM_BUILD}")
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(TESSARINE_SOURCE_FROM_BUILD)
  add_compile_options(-ffile-prefix-map=${TESSARINE_SOURCE_FROM_BUILD}/=)
endif()

# TESSARINE_SANITIZE: empty (default), "address" (AddressSanitizer with
# UndefinedBehaviorSanitizer) or "thread" (ThreadSanitizer). The flags go to
# every target of this project (libraries, tests, executables, benchmarks);
# prebuilt libraries such as onnxruntime stay uninstrumented.
set(TESSARINE_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE TESSARINE_SANITIZE PROPERTY STRINGS "" address thread)
if(TESSARINE_SANITIZE STREQUAL "address")
  set(TESSARINE_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)
elseif(TESSARINE_SANITIZE STREQUAL "thread")
  set(TESSARINE_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TESSARINE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESSARINE_SANITIZE must be empty, address or thread, "
                      "not '${TESSARINE_SANITIZE}'")
endif()
if(TESSARINE_SANITIZE_FLAGS)
  add_compile_options(${TESSARINE_SANITIZE_FLAGS})
  add_link_options(${TESSARINE_SANITIZE_FLAGS})
endif()

# The installed layout: the program in bin/, the model-check helper and the
# speech libraries in a private folder that the program finds relative to
# itself (app/recognizer/model_check.h looks there, the run paths point
# there).
set(TESSARINE_INSTALL_PRIVATE_DIR lib/tessarine)

# Adds every immediate sub-folder of the current folder that has a
# CMakeLists.txt.
function(tess_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tess_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library of our own code; includes resolve from the source root
# ("core/util/channel.h").
function(tess_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_options(${name} PRIVATE ${TESSARINE_WARNINGS})
endfunction()

# tess_executable(<name> SOURCES ... [DEPS ...])
function(tess_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE ${TESSARINE_WARNINGS})
endfunction()

# tess_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s] [RESOURCE_LOCK ...]
#           [LABELS ...] [ENVIRONMENT ...] [OWN_SESSION])
# One GoogleTest binary registered as one CTest test. Tests that share a
# service started by scripts/test (the sound server, the session bus) take a
# RESOURCE_LOCK so that CTest never runs two of them at once.
# OWN_SESSION runs the test in a session of its own (setsid), as the desktop
# starts the program apart from the terminal's work: for tests that wait for
# a transcription, which runs at background priority (nice 19). Where the
# kernel groups scheduling by session, that priority then counts against the
# test's own threads, not against a CPU load started beside scripts/test,
# which would hold the transcription back for as long as the load runs.
function(tess_test name)
  if(NOT TESSARINE_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "OWN_SESSION" "TIMEOUT" "SOURCES;DEPS;RESOURCE_LOCK;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${TESSARINE_WARNINGS})
  if(A_OWN_SESSION)
    add_test(NAME ${name} COMMAND setsid --wait $<TARGET_FILE:${name}> --gtest_color=no)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # ThreadSanitizer slows our code several times and every allocation and
  # lock of the uninstrumented speech libraries: the limits, which only catch
  # hangs, are tripled there.
  if(TESSARINE_SANITIZE STREQUAL "thread")
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
endfunction()

# tess_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark binary, run by
# scripts/bench.
function(tess_bench name)
  if(NOT TESSARINE_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  target_compile_options(${name} PRIVATE ${TESSARINE_WARNINGS})
  set_property(GLOBAL APPEND PROPERTY TESSARINE_BENCHES ${name})
endfunction()
