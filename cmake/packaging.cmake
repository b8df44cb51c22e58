# Installing minibbs (cmake --install, paths from GNUInstallDirs) and the
# Debian package built from that install (cmake --build ... --target package):
#   bin/minibbs                         the program
#   lib/minibbs/zapmod_*.so + texts     the module for each host flavour, its
#                                       text files beside it (where the host
#                                       looks for them); the program finds
#                                       this directory from its own place
#   lib/systemd/system/minibbs.service  the service, lib/sysusers.d its user
#   /etc/minibbs/minibbs.conf           the service's settings, and
#   /etc/logrotate.d/minibbs            its log's rotation (both conffiles;
#                                       under PREFIX/etc for a prefix other
#                                       than /usr)
#   share/doc/minibbs/                  README, the manuals
#   share/man/man1/minibbs.1.gz         made at build time by `minibbs --man`
#   share/minibbs/web/                  the web page and the xterm.js files npm ci
#                                       put in web/node_modules (scripts/install-deps.sh)
install(TARGETS minibbs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zapmod_server zapmod_program zapmod_program_old
        LIBRARY DESTINATION ${ZAPMOD_INSTALL_MODULEDIR})
install(FILES ${ZAPMOD_TEXT_FILES} DESTINATION ${ZAPMOD_INSTALL_MODULEDIR})

set(ZAPMOD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/minibbs)
file(GLOB ZAPMOD_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md ${CMAKE_SOURCE_DIR}/docs/*.png)
install(FILES README.md ${ZAPMOD_DOCS} packaging/copyright DESTINATION ${ZAPMOD_DOC_DIR})
set(ZAPMOD_WEB_DIR ${CMAKE_INSTALL_DATAROOTDIR}/minibbs/web)
install(FILES web/index.html web/minibbs.js web/minibbs.css web/favicon.ico DESTINATION ${ZAPMOD_WEB_DIR})
foreach(file @xterm/xterm/lib/xterm.mjs @xterm/xterm/css/xterm.css @xterm/addon-fit/lib/addon-fit.mjs
             @xterm/xterm/LICENSE @xterm/addon-fit/LICENSE)
  get_filename_component(dir ${file} DIRECTORY)
  install(FILES web/node_modules/${file} DESTINATION ${ZAPMOD_WEB_DIR}/node_modules/${dir})
endforeach()
install(FILES packaging/minibbs.sysusers DESTINATION lib/sysusers.d RENAME minibbs.conf)
install(FILES ${CMAKE_BINARY_DIR}/minibbs/minibbs.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The unit names the program by its installed path, known only at install
# time; it and the compressed changelog are written straight into the
# install tree, so installs running side by side share no file.
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(MINIBBS_BIN \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/minibbs\")
  message(STATUS \"Installing: \${root}/lib/systemd/system/minibbs.service\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/minibbs.service\"
                 \"\${root}/lib/systemd/system/minibbs.service\" @ONLY)
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc \"\$ENV{DESTDIR}/etc\")
  else()
    set(etc \"\${root}/etc\")
  endif()
  foreach(pair \"minibbs.conf;minibbs/minibbs.conf\" \"minibbs.logrotate;logrotate.d/minibbs\")
    list(GET pair 0 from)
    list(GET pair 1 to)
    message(STATUS \"Installing: \${etc}/\${to}\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${from}\" \"\${etc}/\${to}\" COPYONLY)
  endforeach()
  message(STATUS \"Installing: \${root}/${ZAPMOD_DOC_DIR}/changelog.gz\")
  execute_process(COMMAND gzip -9nc \"${CMAKE_SOURCE_DIR}/packaging/changelog\"
                  OUTPUT_FILE \"\${root}/${ZAPMOD_DOC_DIR}/changelog.gz\" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"gzip of the changelog failed\")
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME minibbs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# `cpack -R X` would relabel the package without rebuilding the program in
# it; the project file run by cpack refuses a version the build did not make.
set(ZAPMOD_BUILT_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/cmake/cpack_version_check.cmake.in
               ${CMAKE_BINARY_DIR}/cpack_version_check.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_version_check.cmake)
set(CPACK_PACKAGE_CONTACT "minibbs developers <minibbs@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-line BBS (telnet, ssh, web) with the ZAPMOD module")
set(CPACK_PACKAGE_DESCRIPTION
    "minibbs is a small multi-line BBS host: callers come in by telnet, ssh\nor a web page, all served by one event loop; accounts and data in SQLite.\nIt ships the ZAPMOD add-on module (control keys, colour while typing,\npersonal shortcuts) for its three host flavours, and a systemd service\nthat runs it as its own user.")
# Installed under /usr with DESTDIR staging, so the unit gets /usr/bin/minibbs.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser: postinst's fallback for the system user; init-system-helpers:
# deb-systemd-helper and deb-systemd-invoke, which enable, start and restart
# the service.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS systemd)
# Our own postrm also keeps CPack from adding an ldconfig call: the modules
# are loaded by path, not through the linker's cache.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst
    ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm
    ${CMAKE_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
