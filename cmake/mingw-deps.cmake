# Libraries of the Windows cross-build that Debian has no mingw package of.
#
# PCRE2 is built as a static library from Debian's own pcre2 source package.
# The package is fetched with apt-get source through a sources list of the
# build folder's own, so the machine's apt configuration stays as it is. The
# result is cached in the build folder: a second configure reuses it.
#
# GoogleTest is built from the sources of Debian's googletest package, unless
# only the programs are built.

set(MAILVET_DEPS_DIR ${CMAKE_BINARY_DIR}/deps)
set(MAILVET_PCRE2_PREFIX ${MAILVET_DEPS_DIR}/pcre2)

function(mailvet_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

if(NOT EXISTS ${MAILVET_PCRE2_PREFIX}/lib/libpcre2-8.a)
  message(STATUS "Building PCRE2 for Windows from Debian's pcre2 source package")
  set(apt_dir ${MAILVET_DEPS_DIR}/apt)
  set(src_dir ${MAILVET_DEPS_DIR}/pcre2-source)
  file(REMOVE_RECURSE ${apt_dir} ${src_dir} ${MAILVET_DEPS_DIR}/pcre2-build)
  file(MAKE_DIRECTORY ${apt_dir}/lists/partial ${apt_dir}/cache/archives/partial ${src_dir})
  file(WRITE ${apt_dir}/sources.list
    "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main\n")
  set(apt_options
    -o Dir::Etc::SourceList=${apt_dir}/sources.list
    -o Dir::Etc::SourceParts=${apt_dir}/no-parts
    -o Dir::State::Lists=${apt_dir}/lists
    -o Dir::Cache=${apt_dir}/cache
    -o APT::Sandbox::User=root
    -qq)
  mailvet_run(apt-get ${apt_options} update)
  execute_process(COMMAND apt-get ${apt_options} source pcre2
    WORKING_DIRECTORY ${src_dir} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
  file(GLOB pcre2_tree LIST_DIRECTORIES true ${src_dir}/pcre2-*)
  list(FILTER pcre2_tree EXCLUDE REGEX "\\.(dsc|gz|xz|bz2)$")
  if(NOT rc EQUAL 0 OR NOT pcre2_tree)
    message(FATAL_ERROR "apt-get source pcre2 failed (${rc}):\n${out}")
  endif()
  mailvet_run(${CMAKE_COMMAND} -S ${pcre2_tree} -B ${MAILVET_DEPS_DIR}/pcre2-build -G ${CMAKE_GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${MAILVET_PCRE2_PREFIX}
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON
    -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=OFF
    -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF
    -DPCRE2_SUPPORT_LIBREADLINE=OFF)
  mailvet_run(${CMAKE_COMMAND} --build ${MAILVET_DEPS_DIR}/pcre2-build --target install -j 4)
endif()

# find_library accepts what pkg-config names there.
list(APPEND CMAKE_FIND_ROOT_PATH ${MAILVET_PCRE2_PREFIX})

# pkg-config finds the cross-built PCRE2 and nothing of the build machine.
set(ENV{PKG_CONFIG_LIBDIR} ${MAILVET_PCRE2_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

if(NOT MAILVET_PROGRAMS_ONLY)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endif()

# The PCRE2 library is static: its declarations must not ask for a DLL.
add_compile_definitions(PCRE2_STATIC)

# mingw's own printf family, which knows %zu and %lld like glibc's.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
