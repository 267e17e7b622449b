# A Debian package of what `cmake --install` puts in place: `cpack -G DEB` in a build folder
# configured with -DCMAKE_INSTALL_PREFIX=/usr (the launcher names the program's full path).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tevra-programmer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware and soundbank updater for the Plimo and Tarvo Pro instruments")
set(CPACK_PACKAGE_DESCRIPTION "Asks the maker's catalogue service for the current firmware or soundbank,\nand writes it into a Plimo (USB RPC) or a Tarvo Pro (USB DFU) over USB.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TEVRA Programmer maintainers <maintainers@users.noreply.c-seed-810475e1.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the Chinese texts need a CJK face.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# JUCE opens the X libraries at run time, out of dpkg-shlibdeps' sight.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk | fonts-wqy-microhei, libx11-6, libxext6, libxrandr2, libxinerama1, libxcursor1")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
