# Shared set-up of the fuzz projects (each a project of its own, built with
# clang, whose libFuzzer comes with it): the compiler check, the sanitizers
# and the product libraries below mailvet_message. MAILVET_ROOT is the top of
# the tree afterwards.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (CXX=clang++), for libFuzzer")
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
get_filename_component(MAILVET_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

find_package(Threads REQUIRED)
include_directories(${MAILVET_ROOT}/src)
add_compile_options(-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

add_subdirectory(${MAILVET_ROOT}/src/platform platform)
add_subdirectory(${MAILVET_ROOT}/src/message message)
