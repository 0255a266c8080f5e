# VARNHOLT_SANITIZE=address builds with AddressSanitizer + UndefinedBehaviorSanitizer,
# VARNHOLT_SANITIZE=thread with ThreadSanitizer. Linked through varnholt_options.
set(VARNHOLT_SANITIZE "" CACHE STRING "Sanitizer build: '', 'address' or 'thread'")
set_property(CACHE VARNHOLT_SANITIZE PROPERTY STRINGS "" address thread)

add_library(varnholt_options INTERFACE)
target_link_libraries(varnholt_options INTERFACE varnholt_warnings)
if(VARNHOLT_SANITIZE STREQUAL "address")
  set(_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(VARNHOLT_SANITIZE STREQUAL "thread")
  set(_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT VARNHOLT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VARNHOLT_SANITIZE must be '', 'address' or 'thread'")
endif()
if(VARNHOLT_SANITIZE STREQUAL "thread")
  # Asio's fences are fine under TSan's model of its own atomics; g++ warns regardless.
  target_compile_options(varnholt_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
endif()
if(_flags AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The instrumentation confuses g++'s flow analysis: it reports uninitialised
  # values inside Boost headers that a plain build proves initialised.
  target_compile_options(varnholt_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
endif()
if(_flags)
  target_compile_options(varnholt_options INTERFACE ${_flags})
  target_link_options(varnholt_options INTERFACE ${_flags})
endif()
