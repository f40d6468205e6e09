# Debian packages, one per install component, built with `cpack` from a build configured with
# TB_DEBIAN_PACKAGES=ON (cmake/DebianBuild.cmake):
#
#   libtolvabadge<N>    runtime  libTolvaBadge.so.N, libVCTolvaBadge.so.N, libtbplatform.so.N
#   libtolvabadge-dev   dev      headers, the unversioned .so links, pkg-config file, CMake package,
#                                the exports' manual pages (section 3)
#   libtolvabadge-doc   doc      the API reference (HTML), README, guides and examples
#   tolvabadge-tools    tools    cardprobe and tolvasim with their manual pages
#   tolvabadge-udev     udev     device access rules
#   python3-tolvabadge  python   the ctypes binding and the client of the reader service
#   tolvabadged         service  the reader service: daemon, systemd units, system user,
#                                configuration (a conffile), manual page (when it is built)
#
# Dependencies on system libraries come from dpkg-shlibdeps, so a library that starts linking
# another one (libudev, ...) carries the dependency without a change here; a new device family
# lands in the same libraries and needs none either. Anything installed without a component
# lands in the tools package (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME in the top-level file). Every
# package carries the copyright file and the changelog (packaging/CMakeLists.txt); lintian checks
# the result (tests/package_check.sh).

set(CPACK_PACKAGE_NAME tolvabadge)
set(CPACK_PACKAGE_VENDOR TolvaBadge)
set(CPACK_PACKAGE_CONTACT "TolvaBadge developers <tolvabadge@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev doc tools udev python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The programs need the libraries of the runtime package: dpkg-shlibdeps finds them in the build
# tree, and the dependency on that package comes from the component dependencies below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
foreach(library TolvaBadge VCTolvaBadge tbplatform)
  get_target_property(dir ${library} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT dir)
    get_target_property(dir ${library} BINARY_DIR)
  endif()
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
endforeach()
list(REMOVE_DUPLICATES CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
# A shlibs file for the libraries (compatible within one SONAME from this version on).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Dependencies between the packages, each on the same version of the other.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# CPack writes maintainer scripts that call ldconfig for libraries in /usr/lib; Debian runs
# ldconfig from a dpkg trigger instead. The packages are rewritten once built: those scripts out,
# the trigger in.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLdconfigTrigger.cmake)

# Package names by component, for the per-package files of packaging/CMakeLists.txt.
set(TB_DEB_PACKAGE_runtime libtolvabadge${TB_SOVERSION})
set(TB_DEB_PACKAGE_dev libtolvabadge-dev)
set(TB_DEB_PACKAGE_doc libtolvabadge-doc)
set(TB_DEB_PACKAGE_tools tolvabadge-tools)
set(TB_DEB_PACKAGE_udev tolvabadge-udev)
set(TB_DEB_PACKAGE_python python3-tolvabadge)
# The reader service, where its dependencies let it be built (service/CMakeLists.txt).
if(TARGET tolvabadged)
  list(APPEND CPACK_COMPONENTS_ALL service)
  set(TB_DEB_PACKAGE_service tolvabadged)
endif()
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${TB_DEB_PACKAGE_${component}})
endforeach()

# Descriptions: the first line is the package's synopsis (each its own: there is no
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before every one), the others the long
# description, lines under 80 characters.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The libraries work without the rules (for root, or with rules of the machine's own).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS tolvabadge-udev)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "driver library for badge readers and encoders
TolvaBadge drives magnetic-stripe swipe readers, encoders, a proximity reader
and a USB HID reader attached by serial line, USB-serial adapter or USB HID.
A host starts one reader per device and receives its events as window
messages or callbacks through the library's own message system.
.
This package holds libTolvaBadge (plain export names), libVCTolvaBadge
(decorated names) and libtbplatform (the message system they share).")

set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS libtolvabadge-doc)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "development files for the TolvaBadge badge reader library
The headers TolvaBadge.h and tbplatform.h, the unversioned library links,
the pkg-config file tolvabadge.pc, the CMake package TolvaBadge
(find_package(TolvaBadge), target TolvaBadge::TolvaBadge) and the manual
pages of the exports (section 3).")

set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOC_DESCRIPTION
  "documentation and examples for the TolvaBadge badge reader library
The API reference of the exports and of the message system in HTML, the
README, the guides to the devices and to the library's design, and example
hosts in C and Python.")

set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "console program and device simulator for TolvaBadge
cardprobe starts a reader, prints every notification and takes commands from
the keyboard; tolvasim emulates each supported device on a pseudo-terminal
(or as a virtual HID device), so that the library can be tried without
hardware.")

set(CPACK_DEBIAN_UDEV_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_UDEV_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_UDEV_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/udev/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/udev/postrm)
set(CPACK_COMPONENT_UDEV_DESCRIPTION
  "device access rules for TolvaBadge badge readers
udev rules that give the user at the machine's seat read and write access to
the USB-serial adapters the badge devices use (CP210x, PL2303) and to the
LSU-20 USB reader, so that no root is needed. Services reach the LSU-20
through the group plugdev; serial ports keep the group dialout.")

set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.7)")
# The service client speaks WebSocket (ws:// URLs) through python3-websockets; over the Unix
# socket it needs nothing more.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-websockets")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/python/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/python/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "Python binding of the TolvaBadge badge reader library
The tolvabadge module, pure Python over ctypes: a reader as a context manager
whose events are iterated, asyncio integration, and the library's error texts
in its exceptions; and a client of the reader service tolvabadged (Unix
socket or WebSocket, blocking or asyncio, resuming after a dropped
connection).")

# The daemon's own user comes from its sysusers.d file (systemd-sysusers in the postinst), its
# reload from /bin/kill (procps); the maintainer scripts enable and start the units as
# debhelper's would (packaging/debian/tolvabadged/). The configuration is a conffile.
set(CPACK_COMPONENT_SERVICE_DEPENDS runtime)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers, procps")
set(CPACK_DEBIAN_SERVICE_PACKAGE_RECOMMENDS tolvabadge-udev)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS "tolvabadge-tools, python3-tolvabadge")
set(tb_service_control ${PROJECT_SOURCE_DIR}/packaging/debian/tolvabadged)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${tb_service_control}/postinst ${tb_service_control}/prerm
  ${tb_service_control}/postrm ${tb_service_control}/conffiles)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
  "reader service sharing badge readers with local programs and browsers
tolvabadged owns the badge readers and encoders of a machine and serves their
events and commands to local programs over a Unix socket and to browser
applications over a WebSocket on loopback, with a page of its own. Every
event is journaled, so that a client that reconnects gets what it missed.
Card numbers are masked and tokenized; raw card data, control and
administration are rights given per user, group or web origin.
.
This package holds the daemon, its systemd units (socket-activated, run as
its own system user with a hardened sandbox), the default configuration and
the manual page.")

include(CPack)
