include(GoogleTest)

# Build-time settings. A cold build on two cores has to stay short, so every target of ours shares one
# of two precompiled headers, and libraries and test programs are compiled as unity batches.
option(TOLVANE_PCH "Share two precompiled headers across all our targets" ON)
option(TOLVANE_UNITY "Compile libraries and test programs in unity batches" ON)
# Sources per unity batch: larger batches save parsing, smaller ones keep an edit to one file cheap to
# rebuild and let a two-core build share the work out.
set(TOLVANE_UNITY_BATCH 8 CACHE STRING "Default number of sources per unity batch of a test program")
# Libraries take larger batches: their -O2 compile repeats the shared Asio and coroutine instantiations
# in every batch (the endpoint library in batches of 20 took a fifth less compile time than in 8).
set(TOLVANE_LIBRARY_UNITY_BATCH 20 CACHE STRING "Default number of sources per unity batch of a library")

# Warnings for our own targets only; dependencies come in as system headers.
function(tolvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TOLVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# --- Precompiled headers ---------------------------------------------------------------------------
# Two precompiled headers serve every target of ours: `tolvane_pch_base` (standard library and fmt) and
# `tolvane_pch_asio` (the same plus the common Asio headers) for targets marked ASIO or BEAST. Loading a
# precompiled header costs time in proportion to its size, so both stay lean: Beast and nlohmann::json
# are left to the files that use them. The test programs' two (below) add GoogleTest, which every one of
# their batches parses; GoogleMock, in a few files only, is left out.
#
# A precompiled header is only used when the compiler sees the settings it was made with: optimisation,
# -fPIC versus -fPIE, and every macro its headers look at. So every target of ours gets the same macros
# and -fPIC (programs too; they still link as position-independent executables) through
# tolvane_pch_settings, and a mismatch shows up as an -Winvalid-pch error, not as a silently slow build.
set(TOLVANE_PCH_BASE_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <exception> <functional>
  <map> <memory> <mutex> <optional> <span> <stdexcept> <string> <string_view> <system_error> <thread>
  <unordered_map> <utility> <variant> <vector> <fmt/format.h>)
set(TOLVANE_PCH_ASIO_HEADERS ${TOLVANE_PCH_BASE_HEADERS}
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

add_library(tolvane_pch_settings INTERFACE)
# Asio and Beast are compiled once (support/asio_impl.cpp); -pthread because GTK's flags bring it.
target_compile_definitions(tolvane_pch_settings INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>
  $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>
  $<TARGET_PROPERTY:GTest::gtest,INTERFACE_COMPILE_DEFINITIONS>)
# -fPIC comes after the -fPIE that programs get, and wins.
target_compile_options(tolvane_pch_settings INTERFACE -pthread -fPIC)

# Test programs are optimised less than the code they test (which lives in libraries): -Og compiles a
# test batch in about 12% less time than -O1, and about 30% less than -O2. They get precompiled headers of
# their own, made with that setting. There g++ 12 wrongly takes many a variant inside a coroutine frame
# for uninitialized, and pairs Asio's coroutine-frame allocation with the wrong delete (the pair is
# Asio's and matches).
add_library(tolvane_test_settings INTERFACE)
target_compile_options(tolvane_test_settings INTERFACE
  "$<$<CONFIG:Release>:-Og;-Wno-maybe-uninitialized;-Wno-mismatched-new-delete>")

if(TOLVANE_PCH)
  foreach(kind base asio base_test asio_test)
    set(host ${CMAKE_BINARY_DIR}/tolvane_pch_${kind}.cpp)
    file(CONFIGURE OUTPUT ${host} CONTENT "// Hosts a shared precompiled header.\n")
    add_library(tolvane_pch_${kind} STATIC ${host})
    target_link_libraries(tolvane_pch_${kind} PRIVATE tolvane_pch_settings)
    tolvane_warnings(tolvane_pch_${kind})
  endforeach()
  target_link_libraries(tolvane_pch_base_test PRIVATE tolvane_test_settings)
  target_link_libraries(tolvane_pch_asio_test PRIVATE tolvane_test_settings)
  target_link_libraries(tolvane_pch_base_test PRIVATE GTest::gtest)
  target_link_libraries(tolvane_pch_asio_test PRIVATE GTest::gtest)
  target_precompile_headers(tolvane_pch_base PRIVATE ${TOLVANE_PCH_BASE_HEADERS})
  target_precompile_headers(tolvane_pch_asio PRIVATE ${TOLVANE_PCH_ASIO_HEADERS})
  target_precompile_headers(tolvane_pch_base_test PRIVATE ${TOLVANE_PCH_BASE_HEADERS} <gtest/gtest.h>)
  target_precompile_headers(tolvane_pch_asio_test PRIVATE ${TOLVANE_PCH_ASIO_HEADERS} <gtest/gtest.h>)
endif()

# Gives `target` the shared settings and precompiled header: tolvane_pch(target [ASIO] [TEST]).
# TEST: a test program's settings (see tolvane_test_settings).
function(tolvane_pch target)
  cmake_parse_arguments(P "ASIO;TEST" "" "" ${ARGN})
  target_link_libraries(${target} PRIVATE tolvane_pch_settings)
  set(suffix "")
  if(P_TEST)
    target_link_libraries(${target} PRIVATE tolvane_test_settings)
    set(suffix _test)
  endif()
  if(NOT TOLVANE_PCH)
    return()
  endif()
  if(P_ASIO)
    # Asio's headers in it refer to Asio's compiled error categories.
    target_link_libraries(${target} PRIVATE asio_impl)
    target_precompile_headers(${target} REUSE_FROM tolvane_pch_asio${suffix})
  else()
    target_precompile_headers(${target} REUSE_FROM tolvane_pch_base${suffix})
  endif()
endfunction()

# Compiles `target` in unity batches of `batch` sources (empty: the default size; 1: no batches).
function(tolvane_unity target batch)
  if(NOT TOLVANE_UNITY)
    return()
  endif()
  if(NOT batch)
    set(batch ${TOLVANE_UNITY_BATCH})
  endif()
  if(batch EQUAL 1)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # In a batch every source is an included file, and g++ then takes unnamed-namespace types inside
  # coroutine frames and templates for a header's types leaking out of it.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# A library of ours: tolvane_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [UNITY n])
# Its sources are compiled in unity batches of UNITY sources (default TOLVANE_LIBRARY_UNITY_BATCH; 1 turns
# batching off).
# ASIO or BEAST: the library uses Asio (it gets the Asio precompiled header).
function(tolvane_library name)
  cmake_parse_arguments(L "ASIO;BEAST" "UNITY" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  tolvane_warnings(${name})
  if(L_ASIO OR L_BEAST)
    tolvane_pch(${name} ASIO)
  else()
    tolvane_pch(${name})
  endif()
  if(NOT L_UNITY)
    set(L_UNITY ${TOLVANE_LIBRARY_UNITY_BATCH})
  endif()
  tolvane_unity(${name} ${L_UNITY})
endfunction()

# A program of ours that is not a test (fixtures' programs, demos, tools): tolvane_program(name [ASIO]
# SOURCES ... LIBS ...).
function(tolvane_program name)
  cmake_parse_arguments(P "ASIO" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  tolvane_warnings(${name})
  if(P_ASIO)
    tolvane_pch(${name} ASIO)
  else()
    tolvane_pch(${name})
  endif()
endfunction()

# A test executable with its CTest label; tests are listed when CTest runs. ASIO or BEAST: it uses Asio.
# Its sources are compiled in
# unity batches of UNITY sources (default TOLVANE_UNITY_BATCH; 1 turns batching off).
# tolvane_test(name LABEL label SOURCES ... LIBS ... [UNITY n] [TIMEOUT s] [PROPERTIES ...])
function(tolvane_test name)
  cmake_parse_arguments(T "ASIO;BEAST" "LABEL;TIMEOUT;UNITY" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  tolvane_warnings(${name})
  if(T_ASIO OR T_BEAST)
    tolvane_pch(${name} ASIO TEST)
  else()
    tolvane_pch(${name} TEST)
  endif()
  tolvane_unity(${name} "${T_UNITY}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  # Every test of a GoogleTest program also carries the label `unit`, by which the sanitizer build and
  # the stress run choose them. Discovery passes its properties on as a flat list, which cannot hold a
  # second label, so a file that CTest reads after the discovered tests adds it.
  set(unit_label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit_label.cmake)
  file(CONFIGURE OUTPUT ${unit_label_file} CONTENT
    "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${T_LABEL};unit\")\nendforeach()\n" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${unit_label_file})
  set_property(GLOBAL APPEND PROPERTY TOLVANE_UNIT_TEST_TARGETS ${name})
endfunction()

# --- What `make run` needs --------------------------------------------------------------------------
# The application and the programs scripts/run may start. A component that adds a program scripts/run
# starts registers it here with tolvane_run_target(name); the `run_targets` target builds exactly these
# (and, through them, their libraries), while `all` builds everything.
function(tolvane_run_target)
  set_property(GLOBAL APPEND PROPERTY TOLVANE_RUN_TARGETS ${ARGN})
endfunction()

# Called once at the end of the top-level list, when every component has registered its programs.
function(tolvane_define_run_targets)
  get_property(targets GLOBAL PROPERTY TOLVANE_RUN_TARGETS)
  set(existing "")
  foreach(t ${targets})
    if(TARGET ${t})
      list(APPEND existing ${t})
    endif()
  endforeach()
  add_custom_target(run_targets)
  if(existing)
    add_dependencies(run_targets ${existing})
  endif()
  message(STATUS "make run builds: ${existing}")
endfunction()
