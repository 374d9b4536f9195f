# install-home.cmake - install-time part of the home: files that carry its path, and the
# directories that the daemon and the producers expect to exist.
# Runs inside "cmake --install" with CMAKE_INSTALL_PREFIX set to the real prefix; DESTDIR is
# honoured. KORVEN_DIST_DIR names the dist/ source directory.
set(KORVEND_HOME "${CMAKE_INSTALL_PREFIX}")
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# configure_file writes where we say, so each install writes its own copy: two installations
# into different prefixes at the same time cannot mix their paths.
function(korven_configure template destination)
  message(STATUS "Installing: ${root}/${destination}")
  configure_file("${KORVEN_DIST_DIR}/${template}" "${root}/${destination}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}/${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

korven_configure(korvend.rc.in etc/korvend.rc.sample)
korven_configure(korvend.env.in etc/korvend.env.sample)
korven_configure(korvend.service.in lib/systemd/system/korvend.service)
if(NOT EXISTS "${root}/etc/korvend.rc")
  korven_configure(korvend.rc.in etc/korvend.rc)
endif()
if(NOT EXISTS "${root}/etc/korvend.env")
  korven_configure(korvend.env.in etc/korvend.env)
endif()

# The queue of the producers ($VAR/taskqueue), the flag files of alerts ($PELIKON_FILES), the
# outcome journals (JOURNAL_DIR of korvend.rc), the shell tasks' output ($KORVEND_TASK_OUTPUT), the
# temporary files ($TMP), the job counter ($DATA/korvend, which parvex does not create), site
# configuration ($CONF) and lock files ($LOCK_VAR), as etc/korvend.env names them.
foreach(dir var/taskqueue var/pelikon var/journal var/output tmp data/korvend conf lock)
  file(MAKE_DIRECTORY "${root}/${dir}")
endforeach()
