# The kxvdisk program: dispatcher, translator workers and NBD glue. The
# internal library lets tests reach the non-exported functions.
pkg_check_modules(KXVD_LIBCONFIG REQUIRED IMPORTED_TARGET libconfig)

add_library(kxvd_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cc
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_config.cc
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_pool.cc
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_clients.cc
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher_requests.cc
  ${CMAKE_CURRENT_LIST_DIR}/translator.cc
  ${CMAKE_CURRENT_LIST_DIR}/translator_control.cc
  ${CMAKE_CURRENT_LIST_DIR}/translator_core.cc
  ${CMAKE_CURRENT_LIST_DIR}/translator_device.cc
  ${CMAKE_CURRENT_LIST_DIR}/translator_nbd.cc
  ${CMAKE_CURRENT_LIST_DIR}/nbd.cc
  ${CMAKE_CURRENT_LIST_DIR}/sockets.cc)
target_include_directories(kxvd_service PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kxvd_service PUBLIC kxvd_core kxvd_protocol kx_common PkgConfig::KXVD_LIBCONFIG rt)

kx_program(kxvdisk SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cc LIBS kxvd_service)

if(KX_TESTS AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/CMakeLists.txt)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tests ${CMAKE_CURRENT_BINARY_DIR}/service-tests)
endif()

# Reader used by bench/kxvdisk.sh; never installed.
add_executable(kxvdisk-bench-read ${CMAKE_CURRENT_LIST_DIR}/../bench/kxvdisk_read.cc)
target_link_libraries(kxvdisk-bench-read PRIVATE kxvd_core kxvd_protocol kx_common)
set_target_properties(kxvdisk-bench-read PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
