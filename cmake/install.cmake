# What `cmake --install` puts in place (and so `make install` and the Debian package): the
# programs for users, their manual pages, the udev rule on Linux, the README and the station's
# guide. The harness, the tests, the benchmarks, the libraries and the headers stay in the build
# tree.
include(GNUInstallDirs)

# The Debian package's name, which is also the name of the documentation folder.
set(FWU_PACKAGE_NAME firmware-updater)
set(FWU_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${FWU_PACKAGE_NAME})

# Installing builds nothing by itself: `shipped` builds what is installed, without the tests and
# benchmarks that `all` holds (make install and make package build it first).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(shipped)

set(FWU_SHIPPED_PROGRAMS firmware_updater firmware_station fwimage devsim)
# The records' shipper where the tree has libpq (src/records).
if(TARGET firmware_records)
  list(APPEND FWU_SHIPPED_PROGRAMS firmware_records)
endif()
install(TARGETS ${FWU_SHIPPED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
add_dependencies(shipped ${FWU_SHIPPED_PROGRAMS})
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Relocations resolved at start and then read-only, as Debian links its programs.
  foreach(program IN LISTS FWU_SHIPPED_PROGRAMS)
    target_link_options(${program} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endforeach()
endif()

# gzip_file(INPUT OUTPUT): OUTPUT is INPUT compressed as Debian wants it, best and without the
# file's name or time, so that a build gives the same bytes every time.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(gzip_file input output)
  get_filename_component(folder ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  add_custom_command(
    OUTPUT ${output}
    COMMAND sh -c [["$1" -9n -c "$2" >"$3.tmp" && mv "$3.tmp" "$3"]] sh ${GZIP_PROGRAM} ${input}
            ${output}
    DEPENDS ${input}
    COMMENT "Compressing ${input}"
    VERBATIM)
endfunction()

# Each shipped program's page, compressed (man reads it so, and Debian requires it).
set(man_pages)
foreach(program IN LISTS FWU_SHIPPED_PROGRAMS)
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  gzip_file(${PROJECT_SOURCE_DIR}/doc/man/${program}.1 ${page})
  list(APPEND man_pages ${page})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${man_pages})
add_dependencies(shipped manual_pages)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Under the prefix: udev reads /usr/lib/udev/rules.d and /usr/local/lib/udev/rules.d.
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/udev/99-firmware-updater.rules
          DESTINATION lib/udev/rules.d)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${FWU_DOC_DIR})
if(TARGET firmware_station)
  # The station's guide, for a line PC that has the package and not the repository; in doc/ as in
  # the tree, so that the links between it, the README and its screenshot hold where installed.
  install(FILES ${PROJECT_SOURCE_DIR}/doc/station.md ${PROJECT_SOURCE_DIR}/doc/status-page.png
          DESTINATION ${FWU_DOC_DIR}/doc)
endif()

# Bash completions, where bash-completion looks for them on demand (by the command's name), for
# the shipped programs that take options; made from their option tables (tools/completions).
if(TARGET completions)
  add_dependencies(shipped completions)
  foreach(program IN ITEMS firmware_station fwimage devsim firmware_records)
    if(TARGET ${program})
      install(FILES ${FWU_COMPLETIONS_DIR}/${program}
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
    endif()
  endforeach()
endif()

if(BUILD_TESTING)
  # Every program that takes options tells its version, the project's.
  foreach(program IN ITEMS fwimage devsim updater_harness firmware_station firmware_records)
    if(NOT TARGET ${program})
      continue()
    endif()
    add_test(NAME version.${program}
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}>
                     "-DEXPECTED=${program} ${PROJECT_VERSION}"
                     -P ${PROJECT_SOURCE_DIR}/cmake/check_version.cmake)
  endforeach()

  # The manual pages (doc/man/lint).
  file(GLOB man_sources ${PROJECT_SOURCE_DIR}/doc/man/*.1)
  add_test(NAME man_pages COMMAND bash ${PROJECT_SOURCE_DIR}/doc/man/lint ${man_sources})
  set_tests_properties(man_pages PROPERTIES SKIP_RETURN_CODE 77)

  add_test(NAME bash_completions COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/test-completions
                                          ${FWU_COMPLETIONS_DIR})
  set_tests_properties(bash_completions PROPERTIES SKIP_RETURN_CODE 77)

  # Every program's options against its help, its manual page and its completion
  # (tests/options/check-options).
  set(records_program)
  if(TARGET firmware_records)
    set(records_program $<TARGET_FILE:firmware_records>)
  endif()
  add_test(NAME program_options
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/options/check-options ${PROJECT_SOURCE_DIR}
                   ${FWU_COMPLETIONS_DIR} $<TARGET_FILE:firmware_station> $<TARGET_FILE:devsim> $<TARGET_FILE:fwimage>
                   $<TARGET_FILE:updater_harness> ${records_program})
  set_tests_properties(program_options PROPERTIES SKIP_RETURN_CODE 77)

  # An installation holds exactly the shipped files, under any prefix and DESTDIR.
  add_test(NAME install_tree
           COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/check-install ${PROJECT_BINARY_DIR})
endif()
