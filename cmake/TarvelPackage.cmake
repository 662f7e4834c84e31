# SPDX-License-Identifier: Apache-2.0
# What a Debian package needs beside the program: the changelog made from CHANGELOG.md, the
# copyright file and the maintainer script. Included from the CPack block, after the package's
# name and contact are set.
include(${CMAKE_CURRENT_LIST_DIR}/TarvelChangelog.cmake)

set(_changelog_md ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_changelog_md})
tarvel_read_changelog(${_changelog_md} _tarvel_changes)
list(GET _tarvel_changes_VERSIONS 0 _newest)
if(NOT _newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md begins with ${_newest}, but the project's version is ${PROJECT_VERSION}")
endif()

# A native package: the version has no Debian revision and the file is changelog.gz.
set(_debian_changelog "")
foreach(version IN LISTS _tarvel_changes_VERSIONS)
  string(APPEND _debian_changelog "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n")
  foreach(item IN LISTS _tarvel_changes_ITEMS_${version})
    tarvel_wrap("${item}" 78 "  * " "    " wrapped)
    string(APPEND _debian_changelog "${wrapped}")
  endforeach()
  tarvel_rfc5322_date(${_tarvel_changes_DATE_${version}} date)
  string(APPEND _debian_changelog "\n -- ${CPACK_PACKAGE_CONTACT}  ${date}\n\n")
endforeach()
string(STRIP "${_debian_changelog}" _debian_changelog)
# Rewritten only when it changes, so a reconfigure does not remake the .gz.
file(WRITE ${PROJECT_BINARY_DIR}/package/changelog.new "${_debian_changelog}\n")
configure_file(${PROJECT_BINARY_DIR}/package/changelog.new ${PROJECT_BINARY_DIR}/package/changelog COPYONLY)

# -n keeps the name and time out of the archive, so the same changelog gives the same bytes.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.gz
  COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/package/changelog > ${PROJECT_BINARY_DIR}/package/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/package/changelog
  VERBATIM)
add_custom_target(tarvel_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.gz)

# The README goes with the package: the permission hint sends a user there for the udev rule.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package/README.md.gz
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/README.md > ${PROJECT_BINARY_DIR}/package/README.md.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/README.md
  VERBATIM)
add_custom_target(tarvel_readme ALL DEPENDS ${PROJECT_BINARY_DIR}/package/README.md.gz)

set(_docdir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
install(FILES ${PROJECT_BINARY_DIR}/package/changelog.gz ${PROJECT_BINARY_DIR}/package/README.md.gz
  ${PROJECT_SOURCE_DIR}/res/package/copyright
  DESTINATION ${_docdir})

set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/res/package/postinst)
# Keeps the script's mode 0755 whatever the checkout's umask made of it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
