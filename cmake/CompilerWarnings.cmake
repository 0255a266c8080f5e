# One interface target that every project target links, so all code is held to
# the same warnings. VARNHOLT_WERROR (the test command sets it) or CI=true turns
# them into errors.
option(VARNHOLT_WERROR "Treat compiler warnings as errors" OFF)
add_library(varnholt_warnings INTERFACE)
target_compile_options(varnholt_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor
    -Woverloaded-virtual -Wcast-align -Wformat=2 -Wimplicit-fallthrough
    -Wno-mismatched-new-delete>)  # g++ 12 misreports Asio coroutine frames
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ only; clang (the fuzz build) would reject them as unknown under -Werror.
  target_compile_options(varnholt_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wduplicated-cond -Wlogical-op -Wuseless-cast>)
endif()
if(VARNHOLT_WERROR OR "$ENV{CI}" STREQUAL "true")
  target_compile_options(varnholt_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
