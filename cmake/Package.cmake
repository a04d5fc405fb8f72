# The Debian package "tessarine" of the installed tree (cmake --install):
# built by CPack (scripts/package), with the dependencies that dpkg-shlibdeps
# finds for the linked libraries plus the tools the program starts.

set(TESSARINE_PACKAGE_MAINTAINER "Кварцель <tessarine@kvartsel.ru>"
    CACHE STRING "The Maintainer field of the Debian package")

# The manual page, and the package's documentation folder with the copyright
# file and the changelog, compressed as Debian wants them.
set(debian ${PROJECT_BINARY_DIR}/debian)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${debian}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/tessarine.1
               ${debian}/tessarine.1 COPYONLY)
add_custom_command(
  OUTPUT ${debian}/changelog.gz ${debian}/tessarine.1.gz
  COMMAND gzip -9nkf ${debian}/changelog ${debian}/tessarine.1
  DEPENDS ${debian}/changelog ${debian}/tessarine.1
  COMMENT "Compressing the manual page and the package changelog")
add_custom_target(package_docs ALL
  DEPENDS ${debian}/changelog.gz ${debian}/tessarine.1.gz)
install(FILES ${debian}/tessarine.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${debian}/changelog.gz
        DESTINATION share/doc/${PROJECT_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# The synopsis is the package information's description; CPack puts it
# before the extended description, which Debian asks for. (lintian compares
# the two by their Latin letters and digits only, so the first line of the
# extended description holds some.)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TESSARINE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tessarine живёт в системном трее: во время звонка записывает микрофон и
звук собеседников, распознаёт речь на этом компьютере, разделяет говорящих
и передаёт расшифровки встреч в ERP-систему компании.")
set(CPACK_PACKAGE_CONTACT "${TESSARINE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TESSARINE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tessarine_0.1.0_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in the package root; the speech libraries there belong
# to no other package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "usr/${TESSARINE_INSTALL_PRIVATE_DIR}")
# The tools the program starts (dialogs, opening addresses, the clipboard,
# decoding), which no library link shows.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "zenity, xdg-utils, xclip | wl-clipboard, ffmpeg")
include(CPack)
