# layout.cmake - install-time choice of where each part of an installation goes.
# Runs first inside "cmake --install" (also for the Debian package), with CMAKE_INSTALL_PREFIX
# set to the prefix given then; KORVEN_MULTIARCH is the target's multiarch name (x86_64-linux-gnu), if any.
#
# A system prefix (/usr) gets the Debian layout: korvend in sbin, the libraries under
# lib/<multiarch>, the headers in include/korven, the wrapper and alert scripts with the program
# map of priorities in lib/korvend (the KORVEND_HOME of that layout), the configuration in
# /etc/korvend and the state under /var (install-home.cmake). Any other prefix is a
# self-contained home: everything under the prefix, KORVEND_HOME the prefix itself.
# Every directory set here is relative to the prefix.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(KORVEN_LAYOUT system)
  if(KORVEN_MULTIARCH)
    set(KORVEN_LIBDIR "lib/${KORVEN_MULTIARCH}")
  else()
    set(KORVEN_LIBDIR lib)
  endif()
  set(KORVEN_SBINDIR sbin)
  set(KORVEN_JNIDIR "${KORVEN_LIBDIR}/jni")
  set(KORVEN_MODULEDIR "${KORVEN_LIBDIR}/korven")
  set(KORVEN_INCLUDEDIR include/korven)
  set(KORVEN_PKGLIBDIR lib/korvend)
else()
  set(KORVEN_LAYOUT home)
  set(KORVEN_LIBDIR lib)
  set(KORVEN_SBINDIR bin)
  set(KORVEN_JNIDIR lib)
  set(KORVEN_MODULEDIR lib/korven)
  set(KORVEN_INCLUDEDIR include)
  set(KORVEN_PKGLIBDIR .)
endif()
