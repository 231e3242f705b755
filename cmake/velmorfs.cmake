# velmorfs_package(<pkg> SOURCES ... DEPS ... [TESTS ...] [UNTHREADED_TESTS ...] [TEST_DEPS ...] [SHARDS n])
# One static library per package; its dependency list is the architecture.
# The package's tests run as SHARDS processes (default: one per test file,
# one per four under AddressSanitizer, see below). UNTHREADED_TESTS are test
# files none of whose cases starts a thread (velmorfs_test_sources).
function(velmorfs_package name)
  cmake_parse_arguments(P "" "SHARDS" "SOURCES;DEPS;TESTS;UNTHREADED_TESTS;TEST_DEPS" ${ARGN})
  string(REPLACE "/" "_" target "velmorfs_${name}")
  add_library(${target} STATIC ${P_SOURCES})
  # One translation unit per package: parsing the shared headers once instead
  # of once per file more than halves a package's compile time. Names local to
  # a file must therefore be unique within its package.
  velmorfs_units(${target} 0)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_link_libraries(${target} PUBLIC ${P_DEPS})
  velmorfs_test_sources(P_TESTS ${P_TESTS} UNTHREADED ${P_UNTHREADED_TESTS})
  if(P_TESTS AND BUILD_TESTING)
    add_executable(${target}_test ${P_TESTS})
    velmorfs_test_target(${target}_test)
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} GTest::gtest_main)
    if(NOT P_SHARDS)
      list(LENGTH P_TESTS P_SHARDS)
      # An AddressSanitizer process costs about a second of start-up and of
      # leak checking at exit, more than most shards' tests; ThreadSanitizer
      # processes grow slower as they run, so they stay one per file.
      if(VELMORFS_SANITIZE MATCHES "address")
        math(EXPR P_SHARDS "(${P_SHARDS} + 3) / 4")
      endif()
    endif()
    velmorfs_add_gtest(${target}_test ${target} ${P_SHARDS})
  endif()
endfunction()

# velmorfs_test_sources(<out_var> <test file>... [UNTHREADED <test file>...])
# The test files a test executable is built from: all of them, except under
# ThreadSanitizer, which builds only those not marked UNTHREADED. It reports
# races between threads, so a test file none of whose cases starts a thread,
# itself or through the code it tests, has nothing to show it; such a file is
# marked only once scripts/thread-census has shown it starts none.
function(velmorfs_test_sources out_var)
  cmake_parse_arguments(T "" "" "UNTHREADED" ${ARGN})
  set(sources ${T_UNPARSED_ARGUMENTS})
  if(NOT VELMORFS_SANITIZE MATCHES "thread")
    list(APPEND sources ${T_UNTHREADED})
  endif()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# velmorfs_add_gtest(<executable> <label> <shards>)
# CTest runs the executable as <shards> GoogleTest shards, each its own test.
# A process per test case spent more time loading the sanitised executables
# (relocations, sanitiser set-up, the leak check at exit) than running the
# cases; shards keep CTest's parallelism and pay that once each. A failing
# shard's output names its failing cases; run one case with --gtest_filter.
function(velmorfs_add_gtest executable label shards)
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${executable}/${index} COMMAND ${executable})
    set_tests_properties(${executable}/${index} PROPERTIES LABELS ${label}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()

# Every test executable: our warnings, GoogleTest, and the one precompiled
# header of what all tests include. Parsing GoogleTest, {fmt} and the standard
# headers is a large share of each test file's compile time; reusing one
# header needs the same flags in every test target, which this keeps.
if(BUILD_TESTING)
  add_library(velmorfs_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(velmorfs_test_pch PUBLIC GTest::gtest fmt::fmt)
  # -Wpedantic changes predefined macros, so the header is built with it too.
  target_compile_options(velmorfs_test_pch PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_precompile_headers(velmorfs_test_pch PUBLIC
    <gtest/gtest.h> <fmt/format.h>
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
    <span> <string> <string_view> <thread> <vector>)

  # Where the tests read their data (testing/testdata.h: testdata::Path), in one small file.
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/testdata_dir.cc CONTENT
    "namespace velmorfs::testdata {\nextern const char kDir[];\nconst char kDir[] = \"@PROJECT_SOURCE_DIR@/testdata\";\n}\n")
  add_library(velmorfs_testdata_dir STATIC ${PROJECT_BINARY_DIR}/testdata_dir.cc)
endif()

# velmorfs_built_programs(<target> <program>...)
# The paths of the programs a test or benchmark starts (testing/built_programs.h),
# in one small generated file of its own: as compile definitions they would
# put the build folder into every object of the target, and a clone in
# another folder would miss the compiler cache for all of them.
function(velmorfs_built_programs target)
  set(content "namespace velmorfs::testing::built {\n")
  foreach(program ${ARGN})
    string(APPEND content "extern const char ${program}[];\n"
      "const char ${program}[] = \"$<TARGET_FILE:${program}>\";\n")
  endforeach()
  string(APPEND content "}\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_programs.cc)
  file(GENERATE OUTPUT ${file} CONTENT "${content}")
  # Added after velmorfs_test_target made its units, so it stays apart; it
  # needs none of the precompiled header, whose loading costs more than it.
  target_sources(${target} PRIVATE ${file})
  set_source_files_properties(${file} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  add_dependencies(${target} ${ARGN})
endfunction()

function(velmorfs_test_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_link_libraries(${target} PRIVATE GTest::gtest fmt::fmt velmorfs_testdata_dir)
  target_precompile_headers(${target} REUSE_FROM velmorfs_test_pch)
  # Test files are compiled in units of up to sixteen, as even as possible:
  # each unit parses the project's headers and emits the inline functions and
  # GoogleTest's templates its files use once (about 15 s of CPU per volume
  # test unit under the sanitizers), while the largest test executable still
  # has several units for two cores to share.
  velmorfs_units(${target} 16)
endfunction()

# velmorfs_units(<target> <most>)
# Replaces the target's sources by units that #include them, up to <most>
# files a unit (0: all in one), as even as possible. Sources added to the
# target later stay apart, and so do sources with compile options or
# definitions of their own (set them before the target is made). The units are written here rather than by CMake's
# UNITY_BUILD, whose units name each file by its absolute path: the compiler
# cache would then miss every unit (in direct mode) in a clone in another
# folder. These name them relative to the unit, the same in every clone.
function(velmorfs_units target most)
  get_target_property(all ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(sources "")
  set(apart "")
  foreach(src ${all})
    get_source_file_property(options ${src} COMPILE_OPTIONS)
    get_source_file_property(definitions ${src} COMPILE_DEFINITIONS)
    if(options OR definitions)
      list(APPEND apart ${src})
    else()
      list(APPEND sources ${src})
    endif()
  endforeach()
  set(unit_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_units)
  set(blocks "")
  foreach(src ${sources})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
    file(RELATIVE_PATH rel ${unit_dir} ${abs})
    list(APPEND blocks "#include \"${rel}\"\n")
  endforeach()
  velmorfs_write_units(${unit_dir} ${most} unit_sources ${blocks})
  set_target_properties(${target} PROPERTIES SOURCES "${unit_sources};${apart}")
endfunction()

# velmorfs_write_units(<dir> <most> <out_var> <block>...)
# Writes the blocks (each one file's #include, with what surrounds it) into
# <dir>/unit_N.cc, up to <most> blocks a unit (0: all in one), as even as
# possible, and sets <out_var> to the units written.
function(velmorfs_write_units unit_dir most out_var)
  set(blocks ${ARGN})
  list(LENGTH blocks count)
  set(units 1)
  if(most GREATER 0)
    math(EXPR units "(${count} + ${most} - 1) / ${most}")
  endif()
  math(EXPR batch "(${count} + ${units} - 1) / ${units}")
  set(unit_sources "")
  set(content "")
  set(index 0)
  set(in_unit 0)
  foreach(block ${blocks})
    string(APPEND content "${block}")
    math(EXPR in_unit "${in_unit} + 1")
    if(in_unit EQUAL batch)
      file(CONFIGURE OUTPUT ${unit_dir}/unit_${index}.cc CONTENT "${content}")
      list(APPEND unit_sources ${unit_dir}/unit_${index}.cc)
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_unit 0)
    endif()
  endforeach()
  if(in_unit GREATER 0)
    file(CONFIGURE OUTPUT ${unit_dir}/unit_${index}.cc CONTENT "${content}")
    list(APPEND unit_sources ${unit_dir}/unit_${index}.cc)
  endif()
  set(${out_var} ${unit_sources} PARENT_SCOPE)
endfunction()
