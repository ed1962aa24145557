# Build helpers shared by every module folder.

if(TAVREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer cannot share a process with AddressSanitizer; scripts/tsan builds with it alone.
if(TAVREL_TSAN)
  if(TAVREL_SANITIZE OR TAVREL_FUZZ)
    message(FATAL_ERROR "TAVREL_TSAN excludes TAVREL_SANITIZE and TAVREL_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=thread)
endif()

if(TAVREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVREL_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage feedback for the whole tree; only the fuzzer executables get libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings apply to our own code only, never to what Debian ships.
# g++ 12's optimised builds report std::variant members as "maybe uninitialized" and
# std::string concatenations as overlapping copies where neither can happen (known false
# positives of its inliner); those two warnings stay warnings.
function(tavrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized -Wno-error=restrict)
  endif()
endfunction()

# tavrel_add_library(name SOURCES a.cpp ... LIBS dep ...)
function(tavrel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  tavrel_warnings(${name})
endfunction()

# tavrel_add_executable(name SOURCES a.cpp ... LIBS dep ...)
function(tavrel_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  tavrel_warnings(${name})
endfunction()

# tavrel_add_test(name SOURCES a_test.cpp ... LIBS dep ...)
# One GoogleTest executable; its tests are listed when ctest runs, not at build time.
function(tavrel_add_test name)
  if(NOT TAVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavrel_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# tavrel_add_fuzzer(name SOURCES a_fuzz.cpp ... LIBS dep ...): only with -DTAVREL_FUZZ=ON.
function(tavrel_add_fuzzer name)
  if(NOT TAVREL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  tavrel_warnings(${name})
endfunction()
