# The libraries Debian has no Windows build of, compiled into the build folder
# from the sources scripts/windows-sources fetched (SELVORA_WINDOWS_SOURCES):
# minizip and libsodium, and GoogleTest from /usr/src/googletest. Each stands
# under the target name the Linux build gets from pkg-config or find_package,
# so the folders' own CMakeLists.txt read the same for both platforms.
# Included before the project's warning options: these are not our sources.
set(SELVORA_WINDOWS_SOURCES "${PROJECT_SOURCE_DIR}/build/windows-sources" CACHE PATH
    "Folder of the sources scripts/windows-sources fetches")
set(minizip_dir ${SELVORA_WINDOWS_SOURCES}/minizip)
set(sodium_dir ${SELVORA_WINDOWS_SOURCES}/libsodium)
foreach(dir ${minizip_dir} ${sodium_dir})
  if(NOT EXISTS ${dir}/.version)
    message(FATAL_ERROR "${dir} is missing: run scripts/windows-sources first")
  endif()
endforeach()

find_package(ZLIB REQUIRED)

# minizip: the reader and the writer, with the Windows file functions beside
# the generic ones, as the Linux library has them.
add_library(selvora_minizip STATIC
  ${minizip_dir}/ioapi.c ${minizip_dir}/unzip.c ${minizip_dir}/zip.c ${minizip_dir}/iowin32.c)
target_include_directories(selvora_minizip SYSTEM PUBLIC ${minizip_dir})
target_link_libraries(selvora_minizip PUBLIC ZLIB::ZLIB)
add_library(PkgConfig::MINIZIP ALIAS selvora_minizip)
add_library(PkgConfig::MINIZIP_WRITER ALIAS selvora_minizip)

# libsodium: every source of the library (the linker keeps what is used);
# the header that configure would write beside the others is the one its
# Windows build ships.
file(GLOB_RECURSE sodium_sources ${sodium_dir}/src/libsodium/*.c)
set(sodium_include ${sodium_dir}/src/libsodium/include)
configure_file(${sodium_dir}/builds/msvc/version.h ${sodium_include}/sodium/version.h COPYONLY)
add_library(selvora_sodium STATIC ${sodium_sources})
target_include_directories(selvora_sodium SYSTEM PUBLIC ${sodium_include}
  PRIVATE ${sodium_include}/sodium)
target_compile_definitions(selvora_sodium PUBLIC SODIUM_STATIC
  PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN=1
  # Its per-thread state as gcc spells it (__declspec(thread) is MSVC's).
  TLS=_Thread_local)
target_link_libraries(selvora_sodium PRIVATE advapi32)
add_library(PkgConfig::SODIUM ALIAS selvora_sodium)

# GoogleTest, cross-built from the source Debian ships.
if(SELVORA_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMakeLists.txt names the targets GTest::gtest, GTest::gmock ...
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
