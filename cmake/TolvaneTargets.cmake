include(GoogleTest)

# Warnings for our own targets only; dependencies come in as system headers.
function(tolvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TOLVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A library of ours: tolvane_library(name SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [ASIO] [BEAST])
# ASIO / BEAST add the precompiled header for those libraries.
function(tolvane_library name)
  cmake_parse_arguments(L "ASIO;BEAST" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  tolvane_warnings(${name})
  if(L_BEAST)
    tolvane_pch(${name} BEAST)
  elseif(L_ASIO)
    tolvane_pch(${name})
  endif()
endfunction()

function(tolvane_pch target)
  cmake_parse_arguments(P "BEAST" "" "" ${ARGN})
  set(headers <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
              <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>
              <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/strand.hpp>
              <boost/asio/post.hpp> <boost/asio/dispatch.hpp> <boost/asio/redirect_error.hpp>
              <boost/asio/as_tuple.hpp> <boost/asio/bind_cancellation_slot.hpp>
              <string> <vector> <memory> <functional> <optional> <variant> <chrono> <span> <map>
              <unordered_map> <mutex>)
  if(P_BEAST)
    list(APPEND headers <boost/beast/core.hpp> <boost/beast/http.hpp>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# A test executable with its CTest label; tests are listed when CTest runs.
# tolvane_test(name LABEL label SOURCES ... LIBS ... [ASIO] [BEAST])
function(tolvane_test name)
  cmake_parse_arguments(T "ASIO;BEAST" "LABEL;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  tolvane_warnings(${name})
  if(T_BEAST)
    tolvane_pch(${name} BEAST)
  elseif(T_ASIO)
    tolvane_pch(${name})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()
