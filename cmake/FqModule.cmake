# fq_module(NAME [DIR dir] [SOURCES files...] [DEPENDS targets...] [TEST_DEPENDS targets...])
#
# One static, position-independent library per module folder: every *.cpp of the
# folder except *_test.cpp, *_testing.cpp, *_fuzz.cpp and *_bench.cpp (or SOURCES, for a
# folder that holds more than one layer). The test-only helpers in *_testing.cpp form
# the library NAME_testing, which other modules' tests may link too; the folder's
# *_test.cpp files form the test program NAME_tests, so one module's tests build and run
# without the others. With FQ_FUZZ, each
# *_fuzz.cpp is a libFuzzer harness of its own, named after the file and linked with the
# module and FUZZ_DEPENDS.
function(fq_module name)
  cmake_parse_arguments(ARG "" "DIR" "SOURCES;DEPENDS;TEST_DEPENDS;FUZZ_DEPENDS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
    list(FILTER sources EXCLUDE REGEX "_(test|testing|fuzz|bench)\\.cpp$")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${FQ_INCLUDE_ROOTS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    # A module of headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${FQ_INCLUDE_ROOTS})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()

  file(GLOB helpers CONFIGURE_DEPENDS ${ARG_DIR}/*_testing.cpp)
  if(FQ_BUILD_TESTS AND helpers)
    add_library(${name}_testing STATIC ${helpers})
    target_link_libraries(${name}_testing PUBLIC ${name} ${ARG_TEST_DEPENDS} GTest::gtest GTest::gmock)
    set_target_properties(${name}_testing PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(FQ_BUILD_TESTS AND tests)
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(helpers)
      target_link_libraries(${name}_tests PRIVATE ${name}_testing)
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()

  if(FQ_FUZZ)
    file(GLOB harnesses CONFIGURE_DEPENDS ${ARG_DIR}/*_fuzz.cpp)
    foreach(harness ${harnesses})
      get_filename_component(harness_name ${harness} NAME_WE)
      add_executable(${harness_name} ${harness})
      target_link_libraries(${harness_name} PRIVATE ${name} ${ARG_FUZZ_DEPENDS})
      target_link_options(${harness_name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY FQ_FUZZ_HARNESSES ${harness_name})
    endforeach()
  endif()
endfunction()

# Kernel sources written on framequill_lanes: compiled into <target> for the baseline, and once
# more in the namespace avx2 for processors with AVX2, which the module picks at run time. Both
# builds must round alike: no contraction into fused multiply-adds, no fast math.
function(fq_lane_kernels target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
  add_library(${target}_avx2 OBJECT ${ARGN})
  target_include_directories(${target}_avx2 PRIVATE ${FQ_INCLUDE_ROOTS})
  target_compile_definitions(${target}_avx2 PRIVATE FQ_LANES_ISA=avx2 FQ_LANES_AVX2)
  target_compile_options(${target}_avx2 PRIVATE -ffp-contract=off -fno-fast-math)
  set_target_properties(${target}_avx2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_avx2>)
endfunction()
