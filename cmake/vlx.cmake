# Shared build settings for every component.
add_library(vlx_warnings INTERFACE)
target_compile_options(vlx_warnings INTERFACE
  -Wall -Wextra -Wformat=2 -Wno-unused-parameter
  $<$<BOOL:${VLX_WERROR}>:-Werror>)

if(VLX_SANITIZE AND VLX_TSAN)
  message(FATAL_ERROR "VLX_SANITIZE and VLX_TSAN cannot be combined; use two build trees")
endif()
if(VLX_FUZZ AND (VLX_SANITIZE OR VLX_TSAN))
  message(FATAL_ERROR "VLX_FUZZ brings its own sanitizers; build it in a tree of its own")
endif()
if(VLX_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VLX_FUZZ needs clang (CC=clang CXX=clang++) for libFuzzer")
endif()
# Everything in the fuzz build carries the fuzzer's coverage counters and the
# address and undefined-behaviour checks; only the targets themselves link
# the fuzzer's main (fuzz/CMakeLists.txt). The code is optimised lightly
# (-O1 after the build type's -O0): unoptimised, the driver's readers ran a
# third to a fifth as many inputs a second, with the same branches to cover.
if(VLX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VLX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VLX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# The sanitizer trees keep line tables only (-g1, after the build type's
# -g): a sanitizer's report and a backtrace still name function, file and
# line, while the objects the linker reads for several hundred test programs
# are a quarter to a half smaller. The other trees keep full -g.
if(VLX_SANITIZE OR VLX_TSAN)
  add_compile_options(-g1)
endif()
# Programs and libraries are linked by lld where it is installed (the
# dependencies install it): the test trees link several hundred programs,
# and lld reads their objects in a third to a half of the CPU time of the
# default linker, with the same exports and archive members.
find_program(VLX_LLD ld.lld)
if(VLX_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# One definition for every sanitizer build, for code that must act
# differently under any of their runtimes.
if(VLX_SANITIZE OR VLX_TSAN OR VLX_FUZZ)
  add_compile_definitions(VLX_SANITIZER_BUILD=1)
endif()

# The one access value of the system that unlocks private attributes: the
# device library and the OS-storage library accept it, and the products pass
# it to both.
set(VLX_MZL_UNLOCK_CODE "0x3b51a8d6" CACHE STRING "Access value that unlocks the device library's private attributes")

# Kernel code: no exceptions, no RTTI.
add_library(vlx_kernel_flags INTERFACE)
target_compile_options(vlx_kernel_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# CTest starts the costliest entries first: by an entry's COST where one is
# set, else by the times of the tree's past runs
# (Testing/Temporary/CTestCostData.txt, which each parallel run updates). A
# new tree has no past runs, and the cases a test binary's discovery names
# when ctest starts cannot carry a COST: a long case would start where its
# binary's place in the list puts it and trail the run. The seed of the
# tree's kind (entry times of a run of `make check`, written by
# `scripts/ctest-case-count --costs cmake/ctest-costs/<kind>.txt <tree>`)
# stands in until the tree's own runs refine it; a tree's own file is never
# replaced. An entry the seed does not
# name (a new one) costs nothing until it has run once. A COST set on an
# entry overrides its measured times for good.
if(VLX_TESTS AND NOT VLX_FUZZ)
  if(VLX_SANITIZE)
    set(vlx_cost_seed asan)
  elseif(VLX_TSAN)
    set(vlx_cost_seed tsan)
  else()
    set(vlx_cost_seed plain)
  endif()
  set(vlx_cost_seed ${CMAKE_CURRENT_LIST_DIR}/ctest-costs/${vlx_cost_seed}.txt)
  set(vlx_cost_file ${PROJECT_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
  if(EXISTS ${vlx_cost_seed} AND NOT EXISTS ${vlx_cost_file})
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/Testing/Temporary)
    file(COPY_FILE ${vlx_cost_seed} ${vlx_cost_file})
  endif()
endif()

# The repeated and shuffled runs split over several CTest entries that run
# side by side, one line per binary: <binary>=<shards>. GoogleTest deals the
# binary's cases out to the shards (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX), so
# together they run every case of the run, each in exactly one shard, each
# shard still repeating and shuffling its cases in one process.
set(VLX_REPEATED_RUN_SHARDS
  vlx_ftl_groomer_test=6
  vlx_ftl_vbm_test=4
  vlx_ftl_rebuild_test=4
  vlx_ftl_ftl_power_cut_sweep_test=3
  vlx_update_cli_test=3
  vlx_media_golden_ebmap_test=3
  mzl_handles_update_e2e_test=2
  vlx_nbd_bridge_test=2
  cim_wbemcli_test=2)

# vlx_add_sharded_test(<name> SHARDS <n> [COST <seconds>] COMMAND <program> <args...>)
# The GoogleTest run COMMAND as <n> CTest entries <name>.<i>of<n> (i from 1),
# each running the cases GoogleTest deals to its shard; with <n> of 1 or
# less, one entry <name>. COST is the whole run's, shared by the shards. The
# shards' variables are set by ENVIRONMENT_MODIFICATION, so an ENVIRONMENT
# given to the entries later does not drop them. vlx_test_entries gives the
# entries' names.
function(vlx_add_sharded_test name)
  cmake_parse_arguments(S "" "SHARDS;COST" "COMMAND" ${ARGN})
  if(NOT S_COMMAND)
    message(FATAL_ERROR "vlx_add_sharded_test(${name}): no COMMAND")
  endif()
  set(entries)
  if(NOT S_SHARDS OR S_SHARDS LESS_EQUAL 1)
    add_test(NAME ${name} COMMAND ${S_COMMAND})
    list(APPEND entries ${name})
    if(S_COST)
      set_tests_properties(${name} PROPERTIES COST ${S_COST})
    endif()
  else()
    math(EXPR last "${S_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR n "${i} + 1")
      set(entry ${name}.${n}of${S_SHARDS})
      add_test(NAME ${entry} COMMAND ${S_COMMAND})
      set_tests_properties(${entry} PROPERTIES ENVIRONMENT_MODIFICATION
        "GTEST_TOTAL_SHARDS=set:${S_SHARDS};GTEST_SHARD_INDEX=set:${i}")
      if(S_COST)
        math(EXPR cost "(${S_COST} + ${S_SHARDS} - 1) / ${S_SHARDS}")
        set_tests_properties(${entry} PROPERTIES COST ${cost})
      endif()
      list(APPEND entries ${entry})
    endforeach()
  endif()
  set_property(GLOBAL PROPERTY VLX_TEST_ENTRIES_${name} ${entries})
endfunction()

# vlx_test_entries(<var> <name>): the CTest entries that run <name> (its
# shards, or <name> itself).
function(vlx_test_entries var name)
  get_property(entries GLOBAL PROPERTY VLX_TEST_ENTRIES_${name})
  if(NOT entries)
    set(entries ${name})
  endif()
  set(${var} ${entries} PARENT_SCOPE)
endfunction()

# vlx_repeated_run(<binary> [NAME <entry>] [ARGS <gtest flags...>])
# The binary's cases once more, every case twice in one process in a random
# order (no case may depend on another or on state a case leaves behind), as
# the entry <binary>.repeated_shuffled (or NAME), sharded by
# VLX_REPEATED_RUN_SHARDS. The time limit is 600 s
# for each entry; set others on vlx_test_entries' names.
function(vlx_repeated_run binary)
  cmake_parse_arguments(R "" "NAME" "ARGS" ${ARGN})
  if(NOT R_NAME)
    set(R_NAME ${binary}.repeated_shuffled)
  endif()
  set(shards 1)
  foreach(entry IN LISTS VLX_REPEATED_RUN_SHARDS)
    if(entry MATCHES "^${binary}=([0-9]+)$")
      set(shards ${CMAKE_MATCH_1})
    endif()
  endforeach()
  vlx_add_sharded_test(${R_NAME} SHARDS ${shards}
    COMMAND ${binary} --gtest_repeat=2 --gtest_shuffle ${R_ARGS})
  vlx_test_entries(entries ${R_NAME})
  set_tests_properties(${entries} PROPERTIES TIMEOUT 600)
endfunction()

# vlx_add_gtest(<name> SOURCES <files...> LIBS <libs...> [TIMEOUT <seconds>] [PREFIXED])
# One test executable; its cases, each a CTest entry with the time limit
# given (300 s by default), and its repeated and shuffled run
# (vlx_repeated_run). PREFIXED names each case "<name>.<suite>.<case>". The
# cases are listed right after the executable is linked, among the build's
# parallel steps: listing them when ctest starts would run every binary of
# a new tree one after another before the first test, the cores idle.
function(vlx_add_gtest name)
  if(NOT VLX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "PREFIXED" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  set(prefix)
  if(T_PREFIXED)
    set(prefix TEST_PREFIX "${name}.")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main vlx_warnings)
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 ${prefix}
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  vlx_repeated_run(${name})
endfunction()

# The GoogleTest header is parsed once per tree, not once per test program.
# Test programs (executables that link GoogleTest) are grouped by the
# compile settings a precompiled header depends on; each group of at least
# VLX_PCH_MIN_GROUP programs gets the header precompiled once, on a small
# program of its own with the group's settings (vlx_gtest_pch_<n>), and its
# programs reuse that. gcc takes a precompiled header only if it was made
# with the same options and macros and says so when it is not (a warning,
# an error here); some settings it does not check (visibility), so the
# groups compare all of them. A program in no such group (C sources,
# options on a source, or too few programs with its settings) parses the
# header itself, as every program does when VLX_PCH is off. Definitions
# given as definitions do not split groups: gcc compares each macro the
# header refers to, and one the header never names cannot change it. No
# test program uses gmock, so only gtest is precompiled.
#
# ccache caches a compilation that reads a precompiled header only with the
# sloppiness pch_defines,time_macros, and takes a header (the .gch) written
# just before as too new without include_file_mtime,include_file_ctime. Where
# ccache is the C++ launcher, the programs that make or use a header run it
# with those added to the sloppiness its configuration gives when the tree
# is configured (CCACHE_SLOPPINESS in the environment of each compilation;
# one set by hand for the build is replaced on these programs).
#
# Only unoptimised trees (the sanitizer trees) use it. Optimising, gcc 12
# reports out-of-bounds accesses in the standard library's string code
# inlined into a test program that reads the header precompiled, where the
# same program parsing the header itself compiles cleanly; warnings are
# errors.
set(VLX_PCH_MIN_GROUP 6)
string(TOUPPER "${CMAKE_BUILD_TYPE}" vlx_config)
if(VLX_PCH AND VLX_TESTS AND NOT VLX_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
    AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${vlx_config}}" MATCHES "(^| )-O[^0]")
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vlx_gtest_pch)
endif()

# vlx_pch_settings(<var> <target>): <target>'s settings that a precompiled
# header made for it depends on, as one string (empty if it cannot take one:
# C or generated sources, options on a source); <var>_OPTIONS, its compile
# options (its own and those its link libraries pass on), sorted.
function(vlx_pch_settings var t)
  set(${var} "" PARENT_SCOPE)
  set(${var}_OPTIONS "" PARENT_SCOPE)
  get_target_property(srcs ${t} SOURCES)
  get_target_property(src_dir ${t} SOURCE_DIR)
  foreach(s IN LISTS srcs)
    if(s MATCHES "^\\$<")
      return()
    endif()
    if(NOT IS_ABSOLUTE "${s}")
      set(s ${src_dir}/${s})
    endif()
    get_source_file_property(lang "${s}" TARGET_DIRECTORY ${t} LANGUAGE)
    if(NOT lang STREQUAL "CXX" AND NOT (NOT lang AND s MATCHES "\\.(h|hpp)$"))
      return()
    endif()
    foreach(p COMPILE_OPTIONS COMPILE_FLAGS)
      get_source_file_property(v "${s}" TARGET_DIRECTORY ${t} ${p})
      if(v)
        return()
      endif()
    endforeach()
  endforeach()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(out)
  foreach(p CXX_STANDARD CXX_STANDARD_REQUIRED CXX_EXTENSIONS POSITION_INDEPENDENT_CODE
      CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN
      INTERPROCEDURAL_OPTIMIZATION INTERPROCEDURAL_OPTIMIZATION_${config})
    get_target_property(v ${t} ${p})
    list(APPEND out "${p}=[${v}]")
  endforeach()
  foreach(v CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${config})
    get_directory_property(flags DIRECTORY ${src_dir} DEFINITION ${v})
    list(APPEND out "${v}=[${flags}]")
  endforeach()
  # What the link libraries pass on to the compilation, through their link
  # interfaces (a private library of a static one is link-only and passes
  # nothing). A library linked through a feature or a group passes on as one
  # linked plainly; another generator expression could pass anything, and
  # its program takes no precompiled header. An imported target of a
  # package found below the top directory is not visible here: it is taken
  # to pass no options (the system packages' pass include directories and
  # definitions), and gcc's own check covers the macros and the options that
  # change what the header compiles to.
  get_target_property(options ${t} COMPILE_OPTIONS)
  get_target_property(features ${t} COMPILE_FEATURES)
  if(NOT options)
    set(options)
  endif()
  if(NOT features)
    set(features)
  endif()
  set(seen)
  get_target_property(queue ${t} LINK_LIBRARIES)
  while(queue)
    list(POP_FRONT queue lib)
    if(lib MATCHES "^\\$<LINK_(LIBRARY|GROUP):[^,>]+,([^$]*)>$")
      string(REPLACE "," ";" libs "${CMAKE_MATCH_2}")
      list(APPEND queue ${libs})
      continue()
    endif()
    if(lib MATCHES "^\\$<" AND NOT lib MATCHES "^\\$<LINK_ONLY:")
      message(VERBOSE "${t}: links ${lib}")
      return()
    endif()
    if(NOT TARGET "${lib}" OR "${lib}" IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${lib}")
    foreach(p INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES INTERFACE_POSITION_INDEPENDENT_CODE)
      get_target_property(v "${lib}" ${p})
      if(NOT v)
        continue()
      endif()
      if(p STREQUAL "INTERFACE_COMPILE_OPTIONS")
        list(APPEND options ${v})
      elseif(p STREQUAL "INTERFACE_COMPILE_FEATURES")
        list(APPEND features ${v})
      else()
        list(APPEND out "${p}=[${v}]")
      endif()
    endforeach()
    get_target_property(next "${lib}" INTERFACE_LINK_LIBRARIES)
    if(next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  foreach(l options features out)
    list(REMOVE_DUPLICATES ${l})
    list(SORT ${l})
  endforeach()
  list(JOIN options "\n  " o)
  list(JOIN features "\n  " f)
  list(JOIN out "\n" out)
  set(${var} "options:\n  ${o}\nfeatures:\n  ${f}\n${out}" PARENT_SCOPE)
  set(${var}_OPTIONS "${options}" PARENT_SCOPE)
endfunction()

# vlx_pch_sloppy_ccache(<targets...>): where a target's C++ launcher is
# ccache, the launcher runs it with the sloppiness a precompiled header
# needs.
function(vlx_pch_sloppy_ccache)
  foreach(t IN LISTS ARGN)
    get_target_property(launcher ${t} CXX_COMPILER_LAUNCHER)
    if(NOT launcher)
      continue()
    endif()
    list(GET launcher 0 program)
    get_filename_component(program_name "${program}" NAME)
    if(NOT program_name STREQUAL "ccache")
      continue()
    endif()
    if(NOT DEFINED sloppiness)
      find_program(VLX_ENV_PROGRAM env REQUIRED)
      execute_process(COMMAND ${program} --get-config sloppiness
        OUTPUT_VARIABLE sloppiness OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        set(sloppiness)
      endif()
      string(REGEX REPLACE "[ ,]+" ";" sloppiness "${sloppiness}")
      list(APPEND sloppiness pch_defines time_macros include_file_mtime include_file_ctime)
      list(REMOVE_ITEM sloppiness "")
      list(REMOVE_DUPLICATES sloppiness)
      list(JOIN sloppiness "," sloppiness)
    endif()
    set_target_properties(${t} PROPERTIES CXX_COMPILER_LAUNCHER
      "${VLX_ENV_PROGRAM};CCACHE_SLOPPINESS=${sloppiness};${launcher}")
  endforeach()
endfunction()

# vlx_gtest_pch(): the groups of test programs, a precompiled header for
# each and its reuse (at the end of the top directory, when every target
# and its settings are known).
function(vlx_gtest_pch)
  set(tests)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(type STREQUAL "EXECUTABLE" AND libs MATCHES "(^|;)GTest::(gtest|gtest_main|gmock|gmock_main)(;|$)")
        list(APPEND tests ${t})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
  set(groups)
  set(alone)
  foreach(t IN LISTS tests)
    vlx_pch_settings(have ${t})
    if(NOT have)
      list(APPEND alone ${t})
      continue()
    endif()
    string(MD5 key "${have}")
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      set(settings_${key} "${have}")
      set(options_${key} "${have_OPTIONS}")
    endif()
    list(APPEND members_${key} ${t})
  endforeach()
  set(n 0)
  set(pchs)
  set(users)
  foreach(key IN LISTS groups)
    list(LENGTH members_${key} size)
    if(size LESS VLX_PCH_MIN_GROUP)
      list(APPEND alone ${members_${key}})
      continue()
    endif()
    # The group's header is made with its settings: the options the
    # program has on its own (the top directory's) and the group's others.
    math(EXPR n "${n} + 1")
    set(pch vlx_gtest_pch_${n})
    add_executable(${pch} EXCLUDE_FROM_ALL ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest_pch_main.cpp)
    target_link_libraries(${pch} PRIVATE GTest::gtest vlx_warnings)
    vlx_pch_settings(base ${pch})
    set(extra ${options_${key}})
    if(base_OPTIONS)
      list(REMOVE_ITEM extra ${base_OPTIONS})
    endif()
    if(extra)
      target_compile_options(${pch} PRIVATE ${extra})
    endif()
    vlx_pch_settings(made ${pch})
    if(NOT made STREQUAL settings_${key})
      message(VERBOSE "${pch} cannot be given the settings of ${members_${key}}:\n"
        "${made}\n-- theirs:\n${settings_${key}}")
      list(APPEND alone ${members_${key}})
      continue()
    endif()
    target_precompile_headers(${pch} PRIVATE <gtest/gtest.h>)
    foreach(t IN LISTS members_${key})
      target_precompile_headers(${t} REUSE_FROM ${pch})
    endforeach()
    list(APPEND pchs ${pch})
    list(APPEND users ${members_${key}})
    list(JOIN extra " " extra)
    message(VERBOSE "${pch}: ${size} test programs, options of the top directory and: ${extra}")
  endforeach()
  vlx_pch_sloppy_ccache(${pchs} ${users})
  list(LENGTH pchs n_pchs)
  list(LENGTH users n_users)
  list(LENGTH alone n_alone)
  message(STATUS "GoogleTest header precompiled ${n_pchs} times for ${n_users} test programs; "
    "${n_alone} parse it themselves")
  message(VERBOSE "Test programs that parse the GoogleTest header: ${alone}")
endfunction()

# vlx_test_settings(<tests...> [HOST] [OPTIONS <flags...>] [DEFINITIONS <defs...>]
#                   [DEPENDS <targets...>])
# Extra settings of test executables; a name that is no target (tests off) is
# passed over. HOST marks a test that starts the simulated host itself:
# VLX_HOST_PATH names vlx-host, which is built first, and vlx_testing's
# served_host is at hand.
function(vlx_test_settings)
  cmake_parse_arguments(S "HOST" "" "OPTIONS;DEFINITIONS;DEPENDS" ${ARGN})
  foreach(t IN LISTS S_UNPARSED_ARGUMENTS)
    if(NOT TARGET ${t})
      continue()
    endif()
    if(S_OPTIONS)
      target_compile_options(${t} PRIVATE ${S_OPTIONS})
    endif()
    if(S_DEFINITIONS)
      target_compile_definitions(${t} PRIVATE ${S_DEFINITIONS})
    endif()
    if(S_DEPENDS)
      add_dependencies(${t} ${S_DEPENDS})
    endif()
    if(S_HOST)
      target_compile_definitions(${t} PRIVATE VLX_HOST_PATH="$<TARGET_FILE:vlx-host>")
      target_link_libraries(${t} PRIVATE vlx_testing)
      add_dependencies(${t} vlx-host)
    endif()
  endforeach()
endfunction()

# vlx_directory_check_target(<target> LABEL <label> DIRECTORIES <dirs...>)
# A target that builds every program and library the directories (source
# directories already added, and their subdirectories) define, and the label
# on every test of theirs: one build and one ctest -L run of all their tests
# in a tree that builds only part of the project.
function(vlx_directory_check_target target)
  cmake_parse_arguments(D "" "LABEL" "DIRECTORIES" ${ARGN})
  add_custom_target(${target})
  set(dirs ${D_DIRECTORIES})
  while(dirs)
    list(POP_FRONT dirs dir)
    if(NOT IS_ABSOLUTE ${dir})
      set(dir ${PROJECT_SOURCE_DIR}/${dir})
    endif()
    set_property(DIRECTORY ${dir} APPEND PROPERTY LABELS ${D_LABEL})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY)$")
        add_dependencies(${target} ${t})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()

# Generated sources live in the build tree under gen/, at the path of the
# sources they sit beside: what src/lib/x/ holds is generated into
# ${VLX_GEN_DIR}/src/lib/x/, and is included the same way.
set(VLX_GEN_DIR ${PROJECT_BINARY_DIR}/gen)

# vlx_component(<target> [KERNEL] [INCLUDE <dirs...>] [LIBS <libs...>] [TEST_LIBS <libs...>]
#               [EXCLUDE <regex>] [GENERATED <files...>] [TEST_PREFIXED])
# A static library of every *.cpp/*.c in the calling directory and its
# subdirectories (tests/ and tools/ excepted), and one GoogleTest executable
# per tests/<name>_test.cpp, named <target>_<name>_test (the time limit of its
# cases is VLX_TEST_TIMEOUT_<target>_<name>_test when that is set).
# KERNEL marks driver code: no exceptions, no RTTI. TEST_PREFIXED names each
# case of those executables "<executable>.<suite>.<case>" in CTest.
# GENERATED names outputs of custom commands of the calling directory (for
# example from vlx_schema): its sources join the library, the library is
# built after all of them, and each INCLUDE directory of the source tree gets
# its twin under ${VLX_GEN_DIR}.
function(vlx_component target)
  cmake_parse_arguments(C "KERNEL;TEST_PREFIXED" "" "INCLUDE;LIBS;TEST_LIBS;EXCLUDE;GENERATED" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/(tests|tools|fixtures)/")
  if(C_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${C_EXCLUDE}")
  endif()
  if(C_GENERATED)
    list(APPEND srcs ${C_GENERATED})
    foreach(dir IN LISTS C_INCLUDE)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      if(NOT rel MATCHES "^\\.\\.")
        list(APPEND C_INCLUDE ${VLX_GEN_DIR}/${rel})
      endif()
    endforeach()
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${C_INCLUDE})
    target_link_libraries(${target} PUBLIC ${C_LIBS} PRIVATE vlx_warnings)
    if(C_KERNEL)
      target_link_libraries(${target} PRIVATE vlx_kernel_flags)
    endif()
  else()
    # Headers only.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${C_INCLUDE})
    target_link_libraries(${target} INTERFACE ${C_LIBS})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(tn ${t} NAME_WE)
    # VLX_TEST_TIMEOUT_<executable>, when set, is the time limit of its cases.
    set(limit)
    if(DEFINED VLX_TEST_TIMEOUT_${target}_${tn})
      set(limit TIMEOUT ${VLX_TEST_TIMEOUT_${target}_${tn}})
    endif()
    set(prefixed)
    if(C_TEST_PREFIXED)
      set(prefixed PREFIXED)
    endif()
    vlx_add_gtest(${target}_${tn} SOURCES ${t} LIBS ${target} ${C_TEST_LIBS} ${limit} ${prefixed})
  endforeach()
endfunction()

# vlx_schema(<outputs-var> DATA <dir> PREFIX <include-prefix> OUTPUTS <names...>
#            [FRAMEWORK <dir> FRAMEWORK_PREFIX <include-prefix>]
#            [RECORDS_PREFIX <include-prefix> RECORDS <kinds...>]
#            [HANDLES <dir> HANDLE_OUTPUTS <paths...>])
# Runs scripts/gen/schema_gen.py over the schema data folder DATA (and the
# framework's folder, for a product's data) into ${VLX_GEN_DIR}/src/lib/<PREFIX>,
# whence the outputs are included as <PREFIX>/<name>. OUTPUTS lists the files
# the data makes; <outputs-var> receives their paths, for GENERATED. With
# RECORDS, the record classes of each listed kind go to
# ${VLX_GEN_DIR}/src/lib/<RECORDS_PREFIX>/<kind>/generated/<kind>.h and .cpp
# and join the outputs. With HANDLES (needs RECORDS), the handle classes of
# each descriptor of <dir> go beside the records; HANDLE_OUTPUTS lists them
# as <kind>/generated/<name> (each a .h and a .cpp); the managers of host
# operation handles come from the one table of host operation managers.
# Changing the script or any data file regenerates.
function(vlx_schema var)
  cmake_parse_arguments(S "" "DATA;PREFIX;FRAMEWORK;FRAMEWORK_PREFIX;RECORDS_PREFIX;HANDLES"
    "OUTPUTS;RECORDS;HANDLE_OUTPUTS" ${ARGN})
  set(script ${PROJECT_SOURCE_DIR}/scripts/gen/schema_gen.py)
  set(out_dir ${VLX_GEN_DIR}/src/lib/${S_PREFIX})
  set(args --data ${S_DATA} --out ${out_dir} --include-prefix ${S_PREFIX})
  file(GLOB data CONFIGURE_DEPENDS ${S_DATA}/*.tsv)
  if(S_FRAMEWORK)
    list(APPEND args --framework ${S_FRAMEWORK} --framework-include-prefix ${S_FRAMEWORK_PREFIX})
    file(GLOB framework_data CONFIGURE_DEPENDS ${S_FRAMEWORK}/*.tsv)
    list(APPEND data ${framework_data})
  endif()
  set(outputs)
  foreach(name IN LISTS S_OUTPUTS)
    list(APPEND outputs ${out_dir}/${name})
  endforeach()
  if(S_RECORDS)
    set(records_dir ${VLX_GEN_DIR}/src/lib/${S_RECORDS_PREFIX})
    list(APPEND args --records-out ${records_dir} --records-include-prefix ${S_RECORDS_PREFIX})
    foreach(kind IN LISTS S_RECORDS)
      list(APPEND outputs ${records_dir}/${kind}/generated/${kind}.h
        ${records_dir}/${kind}/generated/${kind}.cpp)
    endforeach()
  endif()
  if(S_HANDLES)
    set(host_op_managers ${PROJECT_SOURCE_DIR}/src/lib/vlx_mgmt/host/host_operation_managers.tsv)
    list(APPEND args --handles ${S_HANDLES} --handles-out ${records_dir}
      --handles-include-prefix ${S_RECORDS_PREFIX} --host-op-managers ${host_op_managers})
    file(GLOB handle_data CONFIGURE_DEPENDS ${S_HANDLES}/*.tsv)
    list(APPEND data ${handle_data} ${host_op_managers})
    foreach(name IN LISTS S_HANDLE_OUTPUTS)
      list(APPEND outputs ${records_dir}/${name}.h ${records_dir}/${name}.cpp)
    endforeach()
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND Python3::Interpreter ${script} ${args}
    DEPENDS ${script} ${data}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Generating ${S_PREFIX} from its schema data"
    VERBATIM)
  set(${var} ${outputs} PARENT_SCOPE)
endfunction()

# vlx_mzl_shared_library(<target> OUTPUT_NAME <name> MAP <version-script>
#                        [DIRECTORY <dir>] SOURCES <files...> [LIBS <libs...>])
# A device library as the management provider loads it: exporting exactly
# the names of its version script, and binding its own calls to its own
# definitions at link time (-Bsymbolic-functions), since the provider that
# loads it defines the same mzl_* names.
function(vlx_mzl_shared_library target)
  cmake_parse_arguments(M "" "OUTPUT_NAME;MAP;DIRECTORY" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${M_SOURCES})
  target_link_libraries(${target} PRIVATE ${M_LIBS} vlx_warnings)
  target_link_options(${target} PRIVATE -Wl,--version-script=${M_MAP}
    -Wl,-Bsymbolic-functions -Wl,--no-undefined)
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${M_MAP})
  if(M_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${M_OUTPUT_NAME})
  endif()
  if(M_DIRECTORY)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${M_DIRECTORY})
  endif()
endfunction()
