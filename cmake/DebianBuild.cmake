# The build of the Debian packages (TB_DEBIAN_PACKAGES=ON): the libraries in the multiarch
# directory (/usr/lib/<triplet>), where the loader finds them without a run-time path, and the
# compiler and linker flags Debian builds with (dpkg-buildflags, with every hardening feature:
# fortify, stack protector, relro and bind-now, PIE). A plain build keeps the fixed layout P/lib
# with the relative RPATH.

find_program(TB_DPKG_ARCHITECTURE dpkg-architecture)
find_program(TB_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT TB_DPKG_ARCHITECTURE OR NOT TB_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "TB_DEBIAN_PACKAGES needs dpkg-dev (scripts/setup-packages.sh)")
endif()
execute_process(COMMAND ${TB_DPKG_ARCHITECTURE} -qDEB_HOST_MULTIARCH OUTPUT_VARIABLE TB_MULTIARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CMAKE_INSTALL_LIBDIR lib/${TB_MULTIARCH})
set(CMAKE_SKIP_INSTALL_RPATH ON)

# DEB_BUILD_MAINT_OPTIONS from the environment wins over the hardening default, as in a package
# build; the flags are taken in the source tree, so that their file-prefix maps point there.
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(tb_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
else()
  set(tb_maint_options "hardening=+all")
endif()
function(tb_dpkg_buildflag name out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${tb_maint_options}"
    ${TB_DPKG_BUILDFLAGS} --get ${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()
tb_dpkg_buildflag(CPPFLAGS tb_cppflags)
tb_dpkg_buildflag(CFLAGS tb_cflags)
tb_dpkg_buildflag(CXXFLAGS tb_cxxflags)
tb_dpkg_buildflag(LDFLAGS tb_ldflags)
string(APPEND CMAKE_C_FLAGS " ${tb_cppflags} ${tb_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${tb_cppflags} ${tb_cxxflags}")
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${tb_ldflags}")
endforeach()
message(STATUS "Debian build: libraries in lib/${TB_MULTIARCH}, flags from dpkg-buildflags (${tb_maint_options})")
