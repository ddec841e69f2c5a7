# Helpers shared by every deliverable's CMakeLists.txt.
include(GNUInstallDirs)

# kx_library(<target> OUTPUT_NAME <name> SOVERSION <n> SOURCES ... [LIBS ...] [INCLUDES ...])
# A shared library in build/lib with its soname and link name; the library installs
# into the product's library directory (component runtime), its link name with the
# development files (component dev).
function(kx_library target)
  cmake_parse_arguments(A "" "OUTPUT_NAME;SOVERSION" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${target} SHARED ${A_SOURCES})
  if(A_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(NOT "${A_SOVERSION}" STREQUAL "")
    set_target_properties(${target} PROPERTIES VERSION ${A_SOVERSION}.${PROJECT_VERSION} SOVERSION ${A_SOVERSION})
  endif()
  target_link_libraries(${target} PRIVATE kx_common ${A_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
  if(A_INCLUDES)
    target_include_directories(${target} PUBLIC ${A_INCLUDES})
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${KX_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
endfunction()

# kx_program(<target> SOURCES ... [LIBS ...]): a program in build/bin, installed into KX_BINDIR.
function(kx_program target)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE kx_common ${A_LIBS})
  install(TARGETS ${target} RUNTIME DESTINATION ${KX_BINDIR} COMPONENT runtime)
endfunction()

# kx_test(<target> SOURCES ... [LIBS ...] LABEL unit|system|kernel [TIMEOUT s] [PARALLEL])
# A GoogleTest binary in build/tests; every case becomes a CTest test with the label.
# System tests start in a private mount namespace (see testing/). Kernel tests
# do too, inside the test VM only; elsewhere each case is skipped with the
# reason (scripts/test runs the label in one VM boot, see testing/vm/README.md).
# Kernel tests share the VM's devices (NBD devices by number, modules): they
# run one at a time unless PARALLEL says that the cases touch only devices
# they allocate themselves.
function(kx_test target)
  if(NOT KX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "PARALLEL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(A_LABEL STREQUAL "system")
    target_link_libraries(${target} PRIVATE kxtest kxtest_system_main kx_common ${A_LIBS})
  elseif(A_LABEL STREQUAL "kernel")
    target_link_libraries(${target} PRIVATE kxtest kxtest_kernel_main kx_common ${A_LIBS})
  else()
    target_link_libraries(${target} PRIVATE kxtest GTest::gtest_main kx_common ${A_LIBS})
  endif()
  set(lock)
  if(A_LABEL STREQUAL "kernel" AND NOT A_PARALLEL)
    set(lock RESOURCE_LOCK kx_test_vm_devices)
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${lock}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kx_script_test(<name> COMMAND ... LABEL unit|system|kernel [TIMEOUT s] [PARALLEL]): a
# test that runs a script. Exit 77 means skipped; a kernel script skips outside
# the test VM and, as in kx_test, runs alone among kernel tests unless PARALLEL.
function(kx_script_test name)
  if(NOT KX_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "PARALLEL" "LABEL;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_LABEL STREQUAL "kernel")
    list(PREPEND A_COMMAND ${CMAKE_SOURCE_DIR}/testing/vm/in-vm)
  endif()
  add_test(NAME ${name} COMMAND ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "KX_BUILD_DIR=${CMAKE_BINARY_DIR};KX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_LABEL STREQUAL "kernel" AND NOT A_PARALLEL)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK kx_test_vm_devices)
  endif()
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(kx_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# kx_fuzz(<target> SOURCES ... [LIBS ...] CORPUS <dir> [SECONDS n])
# A libFuzzer harness (built only with -DKX_FUZZ=ON under clang). CTest runs it
# for SECONDS (default 30) on a copy of the seed corpus, label "fuzz".
function(kx_fuzz target)
  if(NOT KX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 30)
  endif()
  add_executable(${target} ${A_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${target} PRIVATE kx_common ${A_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kx_fuzzers ${target})
  set(work ${CMAKE_BINARY_DIR}/fuzz/${target}.corpus)
  add_test(NAME fuzz.${target}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${target}> ${A_CORPUS} ${work} ${A_SECONDS})
  math(EXPR timeout "${A_SECONDS} + 120")
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT ${timeout})
endfunction()
