# Shared build settings for every component.
add_library(vlx_warnings INTERFACE)
target_compile_options(vlx_warnings INTERFACE
  -Wall -Wextra -Wformat=2 -Wno-unused-parameter
  $<$<BOOL:${VLX_WERROR}>:-Werror>)

if(VLX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Kernel code: no exceptions, no RTTI.
add_library(vlx_kernel_flags INTERFACE)
target_compile_options(vlx_kernel_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# vlx_add_gtest(<name> SOURCES <files...> LIBS <libs...>)
# One test executable; its cases are discovered by CTest when it runs.
function(vlx_add_gtest name)
  if(NOT VLX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vlx_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
  # The whole binary once more, every case twice in one process in a random
  # order: no case may depend on another or on state a case leaves behind.
  add_test(NAME ${name}.repeated_shuffled COMMAND ${name} --gtest_repeat=2 --gtest_shuffle)
  set_tests_properties(${name}.repeated_shuffled PROPERTIES TIMEOUT 600)
endfunction()

# vlx_component(<target> [KERNEL] [INCLUDE <dirs...>] [LIBS <libs...>] [TEST_LIBS <libs...>] [EXCLUDE <regex>])
# A static library of every *.cpp/*.c in the calling directory and its
# subdirectories (tests/ and tools/ excepted), and one GoogleTest executable
# per tests/<name>_test.cpp, named <target>_<name>_test.
# KERNEL marks driver code: no exceptions, no RTTI.
function(vlx_component target)
  cmake_parse_arguments(C "KERNEL" "" "INCLUDE;LIBS;TEST_LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|tools|fixtures)/")
  if(C_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${C_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${C_INCLUDE})
    target_link_libraries(${target} PUBLIC ${C_LIBS} PRIVATE vlx_warnings)
    if(C_KERNEL)
      target_link_libraries(${target} PRIVATE vlx_kernel_flags)
    endif()
  else()
    # Headers only (or not written yet).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${C_INCLUDE})
    target_link_libraries(${target} INTERFACE ${C_LIBS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(tn ${t} NAME_WE)
    vlx_add_gtest(${target}_${tn} SOURCES ${t} LIBS ${target} ${C_TEST_LIBS})
  endforeach()
endfunction()
