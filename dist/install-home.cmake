# install-home.cmake - install-time part of an installation: files that carry its paths, the
# manual pages, and either the directories of a home or the system layout's unit and
# configuration. Runs inside "cmake --install" (also for the Debian package) after layout.cmake,
# with CMAKE_INSTALL_PREFIX set to the real prefix; DESTDIR is honoured. KORVEN_DIST_DIR names the
# dist/ source directory, KORVEN_VERSION the project's version.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(KORVEN_LAYOUT STREQUAL "system")
  set(KORVEND_HOME "${prefix}/lib/korvend")
  set(KORVEN_DAEMON_HOME /var/lib/korvend)
  set(KORVEN_CONFDIR /etc/korvend)
  set(KORVEN_SITEDIR /etc/korvend)
  set(KORVEN_VARDIR /var/spool/korvend)
  set(KORVEN_TMPDIR /var/spool/korvend/tmp)
  set(KORVEN_DATADIR /var/lib/korvend)
  set(KORVEN_PELIKONDIR /var/lib/korvend/pelikon)
  set(KORVEN_JOURNALDIR /var/lib/korvend/journal)
  set(KORVEN_OUTPUTDIR /var/log/korvend)
  set(KORVEN_LOCKDIR /run/korvend)
  set(KORVEN_SBIN "${prefix}/${KORVEN_SBINDIR}")
  set(unitdir /lib/systemd/system)
else()
  set(KORVEND_HOME "${prefix}")
  set(KORVEN_DAEMON_HOME "${prefix}")
  set(KORVEN_CONFDIR "${prefix}/etc")
  set(KORVEN_SITEDIR "${prefix}/conf")
  set(KORVEN_VARDIR "${prefix}/var")
  set(KORVEN_TMPDIR "${prefix}/tmp")
  set(KORVEN_DATADIR "${prefix}/data")
  set(KORVEN_PELIKONDIR "${prefix}/var/pelikon")
  set(KORVEN_JOURNALDIR "${prefix}/var/journal")
  set(KORVEN_OUTPUTDIR "${prefix}/var/output")
  set(KORVEN_LOCKDIR "${prefix}/lock")
  set(unitdir "${prefix}/lib/systemd/system")
endif()
set(KORVEN_PREFIX "${prefix}")

# The System V keys of the task counter and its semaphore (korvend.env). The Debian package's
# installation is the machine's one: it has fixed keys. Each home gets keys of its own, so that
# two homes on one machine (two users' ./run) never share, nor are refused, a counter: derived
# from the home's absolute path, an even key 0x10000000-0x1ffffffe for the counter and the next
# for the semaphore; a pair that an IPC object of the machine already has (ipcs) moves on by two.
# korvend.env is written only once, so a home keeps the keys it got first.
if(KORVEN_LAYOUT STREQUAL "system")
  set(KORVEN_SHM_KEY 1263748609)
  set(KORVEN_SEM_KEY 1263748610)
else()
  string(SHA256 digest "${prefix}")
  string(SUBSTRING "${digest}" 0 7 digest)
  math(EXPR KORVEN_SHM_KEY "0x10000000 + (0x${digest} & 0x0ffffffe)")
  set(taken "")
  find_program(ipcs_program ipcs)
  if(ipcs_program)
    execute_process(COMMAND "${ipcs_program}" -m -s OUTPUT_VARIABLE taken ERROR_QUIET)
    string(TOLOWER "${taken}" taken)
  endif()
  foreach(attempt RANGE 64)
    math(EXPR KORVEN_SEM_KEY "${KORVEN_SHM_KEY} + 1")
    math(EXPR shm_hex "${KORVEN_SHM_KEY}" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR sem_hex "${KORVEN_SEM_KEY}" OUTPUT_FORMAT HEXADECIMAL)
    string(TOLOWER "${shm_hex}" shm_hex)
    string(TOLOWER "${sem_hex}" sem_hex)
    string(FIND "${taken}" "${shm_hex} " shm_at)
    string(FIND "${taken}" "${sem_hex} " sem_at)
    if(shm_at EQUAL -1 AND sem_at EQUAL -1)
      break()
    endif()
    math(EXPR KORVEN_SHM_KEY "0x10000000 + ((${KORVEN_SHM_KEY} - 0x10000000 + 2) & 0x0ffffffe)")
  endforeach()
endif()
set(mandir "${prefix}/share/man/man8")

function(korven_installed path)
  message(STATUS "Installing: $ENV{DESTDIR}${path}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${path}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# configure_file writes where we say, so each install writes its own copy: two installations
# into different prefixes at the same time cannot mix their paths. `destination` is absolute.
function(korven_configure template destination)
  configure_file("${KORVEN_DIST_DIR}/${template}" "$ENV{DESTDIR}${destination}" @ONLY)
  korven_installed("${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

# A file the operator edits: written only when absent, so a reinstallation keeps the edits.
function(korven_configure_once template destination)
  if(NOT EXISTS "$ENV{DESTDIR}${destination}")
    korven_configure("${template}" "${destination}")
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  endif()
endfunction()

# `source` compressed with gzip -9n into `destination`, as Debian ships documentation.
function(korven_gzip source destination)
  get_filename_component(dir "$ENV{DESTDIR}${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND gzip -9nc "${source}" OUTPUT_FILE "$ENV{DESTDIR}${destination}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source} failed")
  endif()
  file(CHMOD "$ENV{DESTDIR}${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  korven_installed("${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

set(pages korvend.8 korvctl.8 korvsubmit.8 korvsem.8 korvweb.8)

if(KORVEN_LAYOUT STREQUAL "system")
  # Configuration: conffiles of the package, kept by dpkg across upgrades.
  korven_configure_once(korvend.rc.in "${KORVEN_CONFDIR}/korvend.rc")
  korven_configure_once(korvend.env.in "${KORVEN_CONFDIR}/korvend.env")
  korven_configure_once(system/priorities.cfg "${KORVEN_SITEDIR}/priorities.cfg")
  korven_configure_once(system/serverid.cfg "${KORVEN_SITEDIR}/serverid.cfg")
  korven_configure(system/korvend.service.in "${unitdir}/korvend.service")
  korven_configure(system/korvweb.service.in "${unitdir}/korvweb.service")
  korven_configure(system/tmpfiles.conf.in "${prefix}/lib/tmpfiles.d/korvend.conf")
  korven_configure(system/parvex.pc.in "${prefix}/${KORVEN_LIBDIR}/pkgconfig/parvex.pc")
  # Producers load $KORVEND_HOME/lib/parvex.so: the library itself lives with the others.
  file(RELATIVE_PATH target "${KORVEND_HOME}/lib" "${prefix}/${KORVEN_LIBDIR}/parvex.so")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${KORVEND_HOME}/lib")
  file(CREATE_LINK "${target}" "$ENV{DESTDIR}${KORVEND_HOME}/lib/parvex.so" SYMBOLIC)
  korven_installed("${KORVEND_HOME}/lib/parvex.so")
  foreach(page ${pages})
    korven_gzip("${KORVEN_DIST_DIR}/${page}" "${mandir}/${page}.gz")
  endforeach()
  # The copyright and changelog come with the Debian package (debian/); the service's account
  # and directories are made by its maintainer scripts.
  return()
endif()

korven_configure(korvend.rc.in "${KORVEN_CONFDIR}/korvend.rc.sample")
korven_configure(korvend.env.in "${KORVEN_CONFDIR}/korvend.env.sample")
korven_configure(korvend.service.in "${unitdir}/korvend.service")
korven_configure_once(korvend.rc.in "${KORVEN_CONFDIR}/korvend.rc")
korven_configure_once(korvend.env.in "${KORVEN_CONFDIR}/korvend.env")
list(TRANSFORM pages PREPEND "${KORVEN_DIST_DIR}/")
file(INSTALL ${pages} DESTINATION "${mandir}")

# The queue of the producers ($VAR/taskqueue), the flag files of alerts ($PELIKON_FILES), the
# outcome journals (JOURNAL_DIR of korvend.rc), the shell tasks' output ($KORVEND_TASK_OUTPUT), the
# temporary files ($TMP), the job counter ($DATA/korvend, which parvex does not create), site
# configuration ($CONF) and lock files ($LOCK_VAR), as etc/korvend.env names them.
# korvend keeps journals only in a directory no group or other user may write, whatever the umask.
if(NOT EXISTS "$ENV{DESTDIR}${KORVEN_JOURNALDIR}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${KORVEN_JOURNALDIR}")
  file(CHMOD "$ENV{DESTDIR}${KORVEN_JOURNALDIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
foreach(dir "${KORVEN_VARDIR}/taskqueue" "${KORVEN_PELIKONDIR}" "${KORVEN_JOURNALDIR}" "${KORVEN_OUTPUTDIR}"
            "${KORVEN_TMPDIR}" "${KORVEN_DATADIR}/korvend" "${KORVEN_SITEDIR}" "${KORVEN_LOCKDIR}")
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${dir}")
endforeach()
