# Build settings shared by every target, carried by one interface target.
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Debug CACHE STRING "Build type" FORCE)
endif()

option(KINOLOG_WERROR "Treat warnings as errors" OFF)
option(KINOLOG_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

add_library(kinolog_settings INTERFACE)
add_library(Kinolog::settings ALIAS kinolog_settings)
target_compile_features(kinolog_settings INTERFACE cxx_std_20)
target_include_directories(kinolog_settings INTERFACE "${PROJECT_SOURCE_DIR}/Sources")
target_compile_options(kinolog_settings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual)
if(KINOLOG_WERROR)
  target_compile_options(kinolog_settings INTERFACE -Werror)
endif()
if(KINOLOG_SANITIZE)
  target_compile_options(kinolog_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(kinolog_settings INTERFACE -fsanitize=address,undefined)
endif()

# Adds one engine module: a static library named like its folder, built from the given sources.
function(kinolog_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC Kinolog::settings ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KINOLOG_ENGINE_MODULES ${name})
endfunction()

# Adds one GoogleTest executable and registers its tests with CTest. OWN_MAIN: the sources bring
# their own main() (a Qt test that needs a QApplication); FIXTURES: the CTest fixtures it reads.
function(kinolog_add_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Kinolog::settings ${ARG_DEPS} GTest::gmock GTest::gtest)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gmock_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    KINOLOG_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/Tests/Data"
    KINOLOG_FIXTURE_DIR="${KINOLOG_FIXTURE_DIR}")
  # QT_QPA_PLATFORM=offscreen comes from the test presets and scripts/test.sh;
  # a list-valued ENVIRONMENT property does not survive test discovery.
  set(props LABELS "${name}")
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# The engine modules never link Qt: the wall between the interface and the engine is part of the
# build graph.
function(kinolog_check_engine_is_qt_free)
  get_property(modules GLOBAL PROPERTY KINOLOG_ENGINE_MODULES)
  foreach(module IN LISTS modules)
    if(module STREQUAL "KinologApp")
      continue()
    endif()
    get_target_property(libs ${module} LINK_LIBRARIES)
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^Qt[0-9]*::")
        message(FATAL_ERROR "${module} links ${lib}; engine modules must stay free of Qt")
      endif()
    endforeach()
  endforeach()
endfunction()
