# Run by cpack once the packages are built (CPACK_POST_BUILD_SCRIPTS, CPACK_PACKAGE_FILES lists
# them). A package with shared libraries in the loader's directories gets, from CPack, a postinst
# and a postrm whose only work is ldconfig; Debian runs ldconfig from the dpkg trigger instead
# (libc-bin's "ldconfig" trigger, activated without waiting). Such a package is unpacked, those
# two scripts replaced by the trigger, and packed again. A maintainer script that does anything
# else is left alone, and so is its package.

find_program(TB_DPKG_DEB dpkg-deb REQUIRED)

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "\\.deb$" "" name "${name}")
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger")
  execute_process(COMMAND ${TB_DPKG_DEB} -R "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  set(rewrite FALSE)
  set(other_work FALSE)
  foreach(script postinst postrm)
    if(EXISTS "${tree}/DEBIAN/${script}")
      file(STRINGS "${tree}/DEBIAN/${script}" lines)
      foreach(line IN LISTS lines)
        # What CPack writes: the interpreter line, set -e, the test of $1 and the ldconfig call.
        if(NOT line MATCHES "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[ \t]*ldconfig|fi|[ \t]*)$")
          set(other_work TRUE)
        endif()
      endforeach()
      if(lines MATCHES "ldconfig")
        set(rewrite TRUE)
      endif()
    endif()
  endforeach()
  if(rewrite AND NOT other_work)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
    file(WRITE "${tree}/DEBIAN/triggers" "activate-noawait ldconfig\n")
    execute_process(COMMAND ${TB_DPKG_DEB} --root-owner-group -Zxz -b "${tree}" "${package}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    message(STATUS "${name}: ldconfig through the dpkg trigger")
  elseif(rewrite)
    message(FATAL_ERROR "${name}: its maintainer scripts call ldconfig beside other work; "
      "they are not CPack's: run ldconfig from the trigger instead")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
