# The Debian package: `cpack -G DEB` in the build folder makes
# divavo_<version>_<arch>.deb holding the daemon, divavo-client, divavo-usage,
# divavo-bridge, their man pages and the systemd user units, under /usr.
# Its dependencies are read from the programs' shared libraries
# (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME divavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-user daemon in front of many LLM providers, with an OpenAI-compatible bridge")
set(CPACK_PACKAGE_DESCRIPTION
    "divavo answers requests on a per-user UNIX socket and routes them to 22 LLM providers; divavo-bridge serves the OpenAI HTTP API on loopback in front of it.")
set(CPACK_PACKAGE_CONTACT "divavo developers <divavo@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
