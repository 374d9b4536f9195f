# package.cmake - the Debian package "korvend", made by CPack from this build tree (./package).
# CPack installs the tree with the prefix /usr into a staging directory (DESTDIR), which gives
# the system layout of layout.cmake; the files of system/ add the account, the directories and
# the service's life cycle.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvend)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "korven developers <korven@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "background task daemon serving queue directories of task files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "korvend serves queue directories: every five seconds it picks up new task
files, orders them by priority and age, runs each within the queue's run
slots (shell tasks, plug-in tasks, Java tasks) and files every finished task
as done, to retry later, or failed. It runs as the service account korvend;
members of the group korvend submit tasks with korvsubmit or through the
parvex library, whose headers and pkg-config file are included.")
# With DESTDIR set, CPack installs with CPACK_INSTALL_PREFIX as the prefix.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/system/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/system/postinst
  ${CMAKE_CURRENT_LIST_DIR}/system/prerm
  ${CMAKE_CURRENT_LIST_DIR}/system/postrm
  ${CMAKE_CURRENT_LIST_DIR}/system/triggers)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
include(CPack)
