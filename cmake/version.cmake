# The project's version for the code: base/version.h in the build tree, from project()'s VERSION.
# Included before the subsystems, so that every target finds the header.
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${PROJECT_BINARY_DIR}/generated/base/version.h @ONLY)
include_directories(${PROJECT_BINARY_DIR}/generated)
