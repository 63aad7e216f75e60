# Installation, find_package(qarel), pkg-config and the Debian package.
set(qarel_package_flags "")
if(QAREL_SANITIZE)
  set(qarel_package_flags "-fsanitize=address,undefined")
endif()
add_test(NAME package_install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package.sh ${CMAKE_BINARY_DIR} "${qarel_package_flags}")
set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 300)
