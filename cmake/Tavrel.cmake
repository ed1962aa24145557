# Build helpers shared by every module folder.

# A test build links over two hundred programs, each carrying the sanitizers' runtime; gold (from
# binutils) links them in less than half the time of the default linker. It keeps the default's
# rules for which archive members a program takes (mold and lld take more, and then miss the
# host functions that only the engine's host programs define).
find_program(TAVREL_GOLD ld.gold)
if(TAVREL_GOLD)
  add_link_options(-fuse-ld=gold)
endif()

if(TAVREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The tests start their programs thousands of times a run (each test in a process of its own,
  # daemons and command-line tools as children). A position-independent executable is relocated
  # at every start, and a sanitizer build's carries over a million relocations; linked at a fixed
  # address it has none, which saves a quarter of a start or more. Shipping builds stay
  # position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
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
  # A unity build compiles a target's sources as one file, in which a class a source defines
  # beside its unnamed namespace looks to g++ like a class of a header.
  if(CMAKE_UNITY_BUILD)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The undefined-behaviour checks guard our libraries and programs, where the tests drive them; in
# a test's own source they guard chiefly GoogleTest's macros and the test's helpers, and they cost
# a third of the time of the test batches, the sanitizer build's largest share. The address checks
# stay on everywhere. The precompiled test header is built with the same flags, or g++ would not
# take it.
function(tavrel_test_code_generation target)
  if(TAVREL_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# tavrel_add_library(name SOURCES a.cpp ... LIBS dep ...)
function(tavrel_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  tavrel_warnings(${name})
  # A folder whose code generation differs (the benchmarks') says so with TAVREL_NO_SHARED_HEADERS.
  if(NOT TAVREL_NO_SHARED_HEADERS)
    tavrel_defer_share_headers(${name} LIBRARY)
  endif()
endfunction()

# tavrel_add_executable(name SOURCES a.cpp ... LIBS dep ...)
function(tavrel_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  tavrel_warnings(${name})
endfunction()

# Each batch of sources parsed the standard headers anew, a test batch GoogleTest too and a batch
# of the desktop programs the Qt Widgets headers (about 2 s and 5 s of a batch of 5 to 25 s): the
# batched build reads them from precompiled headers built once. Only headers that change with the
# system belong there (a header of ours would rebuild everything at each of its edits), and only
# those most batches include: every batch pays for loading one, by its size (GoogleMock, which few
# tests use, would cost the others more than it saves them). g++ takes a precompiled header only
# from a compilation with the same code-generation flags, so each is built by a target of its own
# with the flags of the targets that read it: a library (position-independent code, the
# sanitizers' full checks), a test program (position-independent executable, no
# undefined-behaviour checks), each with Qt's flags or without. A target whose flags differ stops
# the build (-Winvalid-pch under -Werror) instead of quietly parsing it all again. Only the batched
# build uses them: a source compiled on its own (scripts/check-standalone) must name every header
# it needs, which a precompiled header would hide.
set(TAVREL_STANDARD_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)
set(TAVREL_QT_HEADERS
  <QApplication> <QCheckBox> <QDir> <QFileInfo> <QHBoxLayout> <QLabel> <QLineEdit> <QLocale>
  <QObject> <QPointer> <QPushButton> <QString> <QStringList> <QTimer> <QUrl> <QVBoxLayout>
  <QWidget>)

# tavrel_header_target(name [LIBRARY] [TEST] LIBS ... HEADERS ...): a static library, else a program.
function(tavrel_header_target name)
  cmake_parse_arguments(ARG "LIBRARY;TEST" "" "LIBS;HEADERS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/shared_headers/${name}.cpp)
  if(ARG_LIBRARY)
    file(CONFIGURE OUTPUT ${source} CONTENT "void ${name}() {}\n")
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${source})
  else()
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(${name} EXCLUDE_FROM_ALL ${source})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  tavrel_warnings(${name})
  if(ARG_TEST)
    tavrel_test_code_generation(${name})
  endif()
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# Called by the root folder once the test framework and Qt are found.
function(tavrel_shared_headers)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  tavrel_header_target(tavrel_library_headers LIBRARY HEADERS ${TAVREL_STANDARD_HEADERS})
  tavrel_header_target(tavrel_qt_library_headers LIBRARY LIBS Qt6::Widgets
                       HEADERS ${TAVREL_STANDARD_HEADERS} ${TAVREL_QT_HEADERS})
  if(TAVREL_TESTS)
    tavrel_header_target(tavrel_test_headers TEST LIBS GTest::gtest
                         HEADERS <gtest/gtest.h> ${TAVREL_STANDARD_HEADERS})
    tavrel_header_target(tavrel_qt_test_headers TEST LIBS GTest::gtest Qt6::Widgets
                         HEADERS <gtest/gtest.h> ${TAVREL_STANDARD_HEADERS} ${TAVREL_QT_HEADERS})
  endif()
endfunction()

# Which Qt a target reaches through what it links: "Widgets", "Core" (Qt without its widgets) or
# nothing.
function(tavrel_qt_reached name result)
  get_target_property(pending ${name} LINK_LIBRARIES)
  set(seen)
  set(reached "")
  while(pending)
    list(POP_FRONT pending item)
    if(item MATCHES "^Qt[0-9]*::Widgets$")
      set(${result} Widgets PARENT_SCOPE)
      return()
    elseif(item MATCHES "^Qt[0-9]*::")
      set(reached Core)
    endif()
    if(TARGET ${item} AND NOT item IN_LIST seen)
      list(APPEND seen ${item})
      get_target_property(imported ${item} IMPORTED)
      if(NOT imported)
        get_target_property(linked ${item} INTERFACE_LINK_LIBRARIES)
        if(linked)
          list(APPEND pending ${linked})
        endif()
      endif()
    endif()
  endwhile()
  set(${result} ${reached} PARENT_SCOPE)
endfunction()

# Picks the precompiled header whose flags match the target's. Called once every folder is read,
# when every library the target links is defined. Qt Core without its widgets has flags of its
# own: those few targets parse their headers themselves.
function(tavrel_share_headers name kind)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  tavrel_qt_reached(${name} qt)
  if(qt STREQUAL "Core")
    return()
  endif()
  if(kind STREQUAL "TEST")
    set(owner tavrel_test_headers)
    if(qt)
      set(owner tavrel_qt_test_headers)
    endif()
  else()
    set(owner tavrel_library_headers)
    if(qt)
      set(owner tavrel_qt_library_headers)
    endif()
  endif()
  target_precompile_headers(${name} REUSE_FROM ${owner})
endfunction()

# A deferred call reads its arguments when it runs: the name is written into it now.
function(tavrel_defer_share_headers name kind)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL
                                           tavrel_share_headers [[${name}]] ${kind})")
endfunction()

# tavrel_add_test(name SOURCES a_test.cpp ... LIBS dep ... [PROPERTIES ctest properties ...])
# One GoogleTest executable; its tests are listed when ctest runs, not at build time.
function(tavrel_add_test name)
  if(NOT TAVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NOT TAVREL_TESTS_BY_DEFAULT)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavrel_warnings(${name})
  tavrel_test_code_generation(${name})
  tavrel_defer_share_headers(${name} TEST)
  if(ARG_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${ARG_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# tavrel_add_fuzzer(name SOURCES a_fuzz.cpp ... LIBS dep ...)
# The target's corpus is the folder corpus/<name>/ beside its first source: a few seeds, and the
# reproducer of every crash it ever found (kept after the mend). With -DTAVREL_FUZZ=ON (clang)
# the target is a libFuzzer program that scripts/fuzz runs for as long as asked. Otherwise, when
# tests are built, <name>_replay runs the target's function once over every file of the corpus
# under ctest, so the sanitizer build replays each seed and reproducer with g++ in seconds.
# Fuzz targets read structured input through libFuzzer's FuzzedDataProvider.h, a header that
# comes with clang (scripts/setup installs it). The g++ replay builds get a copy of that header
# alone, not clang's whole resource folder, whose own system headers g++ must not see.
if(TAVREL_TESTS AND NOT TAVREL_FUZZ)
  find_program(TAVREL_CLANG_FOR_HEADERS NAMES clang++ clang)
  if(TAVREL_CLANG_FOR_HEADERS)
    execute_process(COMMAND ${TAVREL_CLANG_FOR_HEADERS} -print-resource-dir
                    OUTPUT_VARIABLE clang_resources OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  set(fuzzed_data_provider ${clang_resources}/include/fuzzer/FuzzedDataProvider.h)
  if(NOT clang_resources OR NOT EXISTS ${fuzzed_data_provider})
    message(FATAL_ERROR "The fuzz replay tests need clang's fuzzer/FuzzedDataProvider.h: run "
                        "scripts/setup")
  endif()
  set(TAVREL_FUZZER_HEADERS ${CMAKE_BINARY_DIR}/fuzzer-headers)
  configure_file(${fuzzed_data_provider} ${TAVREL_FUZZER_HEADERS}/fuzzer/FuzzedDataProvider.h
                 COPYONLY)
endif()

function(tavrel_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  list(GET ARG_SOURCES 0 first_source)
  cmake_path(ABSOLUTE_PATH first_source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  cmake_path(GET first_source PARENT_PATH source_folder)
  set(corpus ${source_folder}/corpus/${name})
  if(TAVREL_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    tavrel_warnings(${name})
  elseif(TAVREL_TESTS)
    # One main serves every replay program, compiled once rather than once per target.
    if(NOT TARGET tavrel_fuzz_replay_main)
      add_library(tavrel_fuzz_replay_main OBJECT
                  ${CMAKE_SOURCE_DIR}/platform/testsupport/fuzz_replay_main.cpp)
      set_target_properties(tavrel_fuzz_replay_main PROPERTIES EXCLUDE_FROM_ALL ON)
      tavrel_warnings(tavrel_fuzz_replay_main)
    endif()
    add_executable(${name}_replay ${ARG_SOURCES} $<TARGET_OBJECTS:tavrel_fuzz_replay_main>)
    target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR})
    target_include_directories(${name}_replay SYSTEM PRIVATE ${TAVREL_FUZZER_HEADERS})
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    # The replay's main asks whether the target defines its weak initialiser, which a unity
    # build answers at compile time.
    set_target_properties(${name}_replay PROPERTIES UNITY_BUILD OFF)
    if(NOT TAVREL_TESTS_BY_DEFAULT)
      set_target_properties(${name}_replay PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
    tavrel_warnings(${name}_replay)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
    # A target that plays a local user against a server needs root, and says so with 77.
    set_tests_properties(${name}_replay PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
