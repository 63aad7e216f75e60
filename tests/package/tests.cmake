# Installation, find_package(qarel), pkg-config and the Debian package.
# The sanitizer build leaves out the Debian package: packing its large
# instrumented binaries takes minutes, and the plain build checks the same
# package rules.
set(qarel_package_flags "")
set(qarel_package_deb deb)
if(QAREL_SANITIZE)
  set(qarel_package_flags "-fsanitize=address,undefined")
  set(qarel_package_deb nodeb)
endif()
add_test(NAME package_install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package.sh ${CMAKE_BINARY_DIR}
  "${qarel_package_flags}" ${qarel_package_deb})
set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 300)
