# add_gtest(name SOURCES ... LIBS ...): a GoogleTest executable registered with CTest.
# Tests that run built programs find them in TESTKIT_BIN_DIR.
function(add_gtest name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE testkit GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  # A test that skips itself is reported skipped, not passed.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# proto_library(name PROTOS ...): generated C++ classes as a static library.
# Files import each other by bare name ("sns_std.proto"); headers are
# included by bare name too ("sns_std.pb.h"), or as "proto/sns_std.pb.h".
# Messages of a platform library's proto/ folder are what programs see;
# those of its sim/ folder (or named *_sim.proto) are the simulator's own
# and are generated into simgen/, apart from them.
function(proto_library name)
  cmake_parse_arguments(P "" "" "PROTOS" ${ARGN})
  set(P_OUT gen)
  set(P_IMPORT ${CMAKE_CURRENT_SOURCE_DIR}/proto)
  list(GET P_PROTOS 0 first)
  if(first MATCHES "(^|/)sim/[^/]+$")
    set(P_IMPORT ${CMAKE_CURRENT_SOURCE_DIR}/sim)
  endif()
  if(first MATCHES "(^|/)sim/[^/]+$" OR first MATCHES "_sim\\.proto$")
    set(P_OUT simgen)
  endif()
  add_library(${name} STATIC ${P_PROTOS})
  protobuf_generate(TARGET ${name} LANGUAGE cpp APPEND_PATH
    IMPORT_DIRS ${P_IMPORT}
    PROTOC_OUT_DIR ${CMAKE_CURRENT_BINARY_DIR}/${P_OUT}/proto)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/${P_OUT} ${CMAKE_CURRENT_BINARY_DIR}/${P_OUT}/proto)
  target_link_libraries(${name} PUBLIC protobuf::libprotobuf)
  # Generated code is not ours to fix.
  target_compile_options(${name} PRIVATE -Wno-unused-parameter -Wno-error)
endfunction()

# der_array(target NAME identifier DER file OUT name.inc): generates name.inc,
# the bytes of a DER file as `const uint8_t identifier[]`, for target's
# sources to include by that name.
function(der_array target)
  cmake_parse_arguments(D "" "NAME;DER;OUT" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${D_OUT})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDER=${D_DER} -DNAME=${D_NAME} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/DerArray.cmake
    DEPENDS ${D_DER} ${CMAKE_SOURCE_DIR}/cmake/DerArray.cmake
    COMMENT "Generating ${D_OUT} from ${D_DER}")
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
endfunction()
