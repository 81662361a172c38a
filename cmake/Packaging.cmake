# The parts of an installation beside the program and its module (app/CMakeLists.txt), and the
# Debian package CPack makes of it: `cmake --build B && cd B && cpack -G DEB`.
include(GNUInstallDirs)

set(TIDEMARK_MAINTAINER "Norvane <tidemark@norvane.example>")
set(TIDEMARK_DEB_RELEASE 1)
set(TIDEMARK_DEB_VERSION "${PROJECT_VERSION}-${TIDEMARK_DEB_RELEASE}")
# SOURCE_DATE_EPOCH, when set, makes these (and so the package) reproducible.
string(TIMESTAMP TIDEMARK_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TIDEMARK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(pkg "${PROJECT_SOURCE_DIR}/packaging")
set(out "${PROJECT_BINARY_DIR}/packaging")
set(TIDEMARK_APPSTREAM_ID "example.norvane.tidemark")
configure_file("${pkg}/${TIDEMARK_APPSTREAM_ID}.metainfo.xml"
               "${out}/${TIDEMARK_APPSTREAM_ID}.metainfo.xml" @ONLY)
configure_file("${pkg}/changelog.in" "${out}/changelog.Debian" @ONLY)

if(UNIX AND NOT APPLE)
  # Debian keeps manuals and changelogs compressed, with no name or time stamp in the gzip header
  # (gzip -n), so two builds of one source give the same bytes.
  find_program(TIDEMARK_GZIP gzip REQUIRED)
  set(zipped)
  foreach(pair "${pkg}/tidemark.1|tidemark.1.gz" "${out}/changelog.Debian|changelog.Debian.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    add_custom_command(OUTPUT "${out}/${to}"
      COMMAND "${TIDEMARK_GZIP}" -9 -n -c "${from}" > "${out}/${to}"
      DEPENDS "${from}" VERBATIM)
    list(APPEND zipped "${out}/${to}")
  endforeach()
  add_custom_target(tidemark_docs ALL DEPENDS ${zipped})

  install(FILES "${out}/tidemark.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  install(FILES "${pkg}/completions/tidemark.bash"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME tidemark)
  install(FILES "${pkg}/completions/_tidemark"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions")
  install(FILES "${pkg}/completions/tidemark.fish"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")
  install(FILES "${out}/${TIDEMARK_APPSTREAM_ID}.metainfo.xml"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  install(FILES "${pkg}/copyright" "${out}/changelog.Debian.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/tidemark")
endif()

if(WIN32)
  # The Windows installer's script (packaging/tidemark.nsi.in), for makensis once the program is
  # installed (scripts/windows-build.sh).
  configure_file("${pkg}/tidemark.nsi.in" "${out}/tidemark.nsi" @ONLY)
endif()

set(CPACK_PACKAGE_NAME tidemark)
set(CPACK_PACKAGE_VENDOR Norvane)
set(CPACK_PACKAGE_CONTACT "${TIDEMARK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watch TLS certificates and domain registrations before they run out")
set(CPACK_PACKAGE_DESCRIPTION "\
Tidemark watches hosts (public sites and internal machines) for the two
clocks that take sites down when nobody looks: the TLS certificate each host
presents, and the registration of its domain, read from the registry over
RDAP. It warns 30, 14 and 3 days ahead, when a clock has run out, and when a
certificate stops validating.
.
A desktop window, a background check, desktop alerts and a PDF report; a
command line with exports for Prometheus, spreadsheets and calendars, and a
status line for Nagios and Icinga.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TIDEMARK_SITE}/tidemark")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Directories 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TIDEMARK_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window draws through Qt's platform plugin (xcb, wayland), which the libraries do not name.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
