# The Debian package, made by CPack (make package): the installation of cmake/install.cmake under
# /usr, with the copyright file and the changelog that Debian requires, the station's systemd
# unit and logrotate file, a postinst that applies the udev rule at once, and dependencies
# computed from the programs by dpkg-shlibdeps. Linux only; on macOS `make install` is the way.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(FWU_PACKAGE_MAINTAINER "firmware_updater developers <firmware-updater@example.org>"
    CACHE STRING "The Debian package's maintainer, as Name <address>")

# Only the package holds these: a plain `cmake --install` leaves them out.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog
               @ONLY)
gzip_file(${PROJECT_BINARY_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(package_changelog DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_dependencies(shipped package_changelog)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${FWU_DOC_DIR} COMPONENT debian EXCLUDE_FROM_ALL)
set(FWU_PACKAGE_CONTROL ${PROJECT_SOURCE_DIR}/packaging/postinst)
if(TARGET firmware_station)
  # The station as a service (its unit names /usr/bin, the package's prefix) and the rotation of
  # its report; the logrotate file is the administrator's to change: a conffile.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/firmware-station.service
          DESTINATION lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/firmware-station.logrotate
          DESTINATION /etc/logrotate.d RENAME firmware-station COMPONENT debian EXCLUDE_FROM_ALL)
  list(APPEND FWU_PACKAGE_CONTROL ${PROJECT_SOURCE_DIR}/packaging/conffiles)
endif()
if(TARGET firmware_records)
  # The records' shipper beside the station, as a service of its own.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/firmware-records.service
          DESTINATION lib/systemd/system COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${FWU_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package of both components: the default one and the package's own files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_PACKAGE_NAME ${FWU_PACKAGE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${FWU_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${FWU_PACKAGE_CONTROL})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for an STM32 and FPGA USB serial device")
# The synopsis line comes from the summary; this is the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "firmware_updater brings a new firmware onto a USB device built around an STM32
microcontroller and an FPGA, which shows itself as a USB serial port (vendor
0483, product 5740). It carries its image inside itself and follows the device
through the restarts between its two programs.
.
Also: firmware_station, which updates many devices at once on a production
line and keeps a record of each, with its systemd unit and logrotate file;
fwimage, which makes and checks images; devsim, which plays the device on a
pseudo-terminal; and the udev rule that lets members of plugdev open the
device.")
include(CPack)

if(BUILD_TESTING)
  # The postinst in each situation it meets: udev running or not, udevadm there, failing or not.
  add_test(NAME package_postinst COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/test-postinst
                                         ${PROJECT_SOURCE_DIR}/packaging/postinst)
  set_tests_properties(package_postinst PROPERTIES SKIP_RETURN_CODE 77)
endif()
