# Compiles every header of the module folders on its own (a source file that includes it twice),
# so that a header that misses an include, or one no source includes yet, fails the build.
option(TAVREL_HEADER_CHECK "Compile each header on its own" ON)
if(NOT TAVREL_HEADER_CHECK)
  return()
endif()

set(header_sources)
foreach(module IN LISTS TAVREL_MODULES)
  file(GLOB_RECURSE module_headers RELATIVE ${CMAKE_SOURCE_DIR}
       CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${module}/*.h)
  foreach(header IN LISTS module_headers)
    # Headers of tests need GoogleTest, which a build without tests may not have.
    if(NOT TAVREL_TESTS AND header MATCHES "/tests/")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER ${header} name)
    set(source ${CMAKE_BINARY_DIR}/header_check/${name}.cpp)
    set(text "#include \"${header}\"\n#include \"${header}\"\n")
    if(EXISTS ${source})
      file(READ ${source} existing)
    endif()
    if(NOT existing STREQUAL text)
      file(WRITE ${source} ${text})
    endif()
    list(APPEND header_sources ${source})
  endforeach()
endforeach()

add_library(tavrel_header_check OBJECT ${header_sources})
target_include_directories(tavrel_header_check PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tavrel_header_check PRIVATE PkgConfig::LIBXML2 OpenSSL::Crypto)
if(TAVREL_TESTS)
  target_link_libraries(tavrel_header_check PRIVATE GTest::gtest GTest::gmock)
endif()
# Test fixtures take the paths of the programs they start from their test targets.
target_compile_definitions(tavrel_header_check PRIVATE TAVREL_CONFIGD_PATH="TavrelConfigD"
  TAVREL_IPC_TEST_SERVER="ipc_test_server" TAVREL_VIGIMON_BUNDLE_SOURCE="bundle"
  TAVREL_FITWELL="Fitwell" TAVREL_CONFIGD="TavrelConfigD" TAVREL_SCAN_SERVER="TavrelAntiVirus"
  TAVREL_VIGIMON="Vigimon" TAVREL_SCAND="TavrelScanD" TAVREL_AUTOUPDATE="TavrelAutoUpdate"
  TAVREL_AUTOUPDATE_BUNDLE="bundle" TAVREL_KVQ_HOST="com.tavrel.kext.kvq"
  TAVREL_NOTIFY_HELPER="notify_helper" TAVREL_HKB_HOST="com.tavrel.nke.hkb"
  TAVREL_WEBD_PATH="TavrelWebD" TAVREL_DATA_CHECK="TavrelDataCheck")
# The GUI programs' headers name Qt's classes.
find_package(Qt6 QUIET COMPONENTS Widgets DBus Test)
if(Qt6Widgets_FOUND)
  target_link_libraries(tavrel_header_check PRIVATE Qt6::Widgets)
endif()
# The Quarantine Manager talks to the desktop over D-Bus; the GUI tests' helpers use QtTest.
if(Qt6DBus_FOUND)
  target_link_libraries(tavrel_header_check PRIVATE Qt6::DBus)
endif()
if(Qt6Test_FOUND)
  target_link_libraries(tavrel_header_check PRIVATE Qt6::Test)
endif()
tavrel_warnings(tavrel_header_check)
