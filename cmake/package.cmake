# Packaging: `cpack` in a build folder makes a Debian package (.deb) and a tarball
# (.tar.gz), each holding the three programs, stripped, and their man pages.
# Included at the end of the top CMakeLists.txt, after the install rules.

set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_PACKAGE_NAME zuta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the zuta authors")
set(CPACK_PACKAGE_CONTACT "the zuta authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "patch a file in place from a command script, writing an undo script")
set(CPACK_PACKAGE_DESCRIPTION
  "zuta applies the commands of a patch script to a file in place and writes an undo script that puts the changed bytes back. zuta-diff writes the patch script that turns one file into another; zuta-check shows what a patch would change, without changing anything.")
set(CPACK_STRIP_FILES ON)

# Debian: a .deb named the usual way (zuta_1.2_amd64.deb), installing under /usr.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the zuta authors")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies from the shared libraries the programs load, where dpkg-shlibdeps
# (from dpkg-dev) and file (which CPack uses to find the programs) are there. Otherwise
# a fixed list: the C library, and OpenSSL's libcrypto for zuta-diff and zuta-check
# (libssl3 up to Debian 12, libssl3t64 after).
find_program(ZUTA_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ZUTA_FILE_COMMAND file)
mark_as_advanced(ZUTA_DPKG_SHLIBDEPS ZUTA_FILE_COMMAND)
if(ZUTA_DPKG_SHLIBDEPS AND ZUTA_FILE_COMMAND)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libssl3 | libssl3t64")
endif()

# Debian policy wants man pages compressed with `gzip -9n`: a script run on the staged
# files, before each package is made, compresses share/man/man1/*.1 there. The install
# rules themselves (and `cmake --install`) keep the pages plain.
find_program(ZUTA_GZIP gzip)
mark_as_advanced(ZUTA_GZIP)
if(ZUTA_GZIP)
  set(zuta_gzip_man_script ${CMAKE_BINARY_DIR}/cpack_gzip_man_pages.cmake)
  file(CONFIGURE OUTPUT ${zuta_gzip_man_script} @ONLY CONTENT [=[
# Made by cmake/package.cmake: compresses the staged man pages, as Debian policy asks.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
list(FILTER pages INCLUDE REGEX "/share/man/man1/[^/]+\\.1$")
foreach(page IN LISTS pages)
  execute_process(COMMAND "@ZUTA_GZIP@" -9nf "${page}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
]=])
  set(CPACK_PRE_BUILD_SCRIPTS ${zuta_gzip_man_script})
endif()

include(CPack)

# Makes both packages in a scratch folder, checks what they hold, unpacks the .deb into a
# scratch root there and runs the programs and man from it (tests/package_test.sh). It
# installs nothing on the machine, needs no root and leaves dpkg's database alone.
if(ZUTA_TESTS)
  add_test(NAME package_deb_and_tarball
    COMMAND sh ${CMAKE_SOURCE_DIR}/tests/package_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND}
            ${PROJECT_VERSION})
  set_tests_properties(package_deb_and_tarball PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
