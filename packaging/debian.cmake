# The Debian package: `cpack -G DEB` in the build folder makes
# divavo_<version>_<arch>.deb holding the daemon, divavo-client, divavo-usage,
# divavo-bridge, their man pages, the systemd user units and divavo-client's
# bash completion under /usr, with the copyright file and changelog
# Debian asks for. Its dependencies are read from the programs' shared libraries
# (dpkg-shlibdeps), with libcurl4 8.14 or newer; tests/packaging checks it
# with lintian. Build it with the tests off (-DDIVAVO_TESTS=OFF) to need no
# GoogleTest; an optimised build is hardened (see CMakeLists.txt).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME divavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user daemon in front of many LLM providers, with an OpenAI-compatible bridge")
# Each line after the first of the extended description starts with a space
# in the control file; cpack adds it.
set(CPACK_PACKAGE_DESCRIPTION
    "divavo answers requests on a per-user UNIX socket and routes them to 22 LLM
providers: cloud APIs, local model servers and two companion daemons.
divavo-bridge serves the OpenAI HTTP API on loopback in front of it,
divavo-client asks from the shell and divavo-usage prints the usage totals.
.
Each user runs their own daemon, e.g. with systemctl --user enable --now
divavo. Removing the package stops the user services in running sessions;
a daemon or bridge started by hand goes on from the removed program until
its user stops it.")
set(CPACK_PACKAGE_CONTACT "divavo developers <divavo@vaska.ai>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries' symbols alone would let an older libcurl4 in; the daemon is
# built and tested for 8.14 on (Debian 12 has it in its backports suite).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 8.14)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# /usr/share/doc/divavo: the machine-readable copyright file and the
# changelog, compressed without name or time stamp.
include(GNUInstallDirs)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
install(CODE "
  execute_process(COMMAND gzip -9n -c \"${CMAKE_BINARY_DIR}/packaging/changelog\"
                  OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
include(CPack)
