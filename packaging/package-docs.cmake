# Run by cpack after it has installed the files into its staging directory: what a Debian
# package holds beyond an installation, made from what is there. The manual pages compressed
# (gzip -9n, no name or time in the header, so the package is the same for the same tree) and
# the changelog, /usr/share/doc/corvane/changelog.gz.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
file(GLOB pages ${root}/share/man/man1/*.1)
foreach(page ${pages})
    execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip ${page} failed")
    endif()
endforeach()
set(changelog ${root}/share/doc/${CPACK_PACKAGE_NAME}/changelog)
file(WRITE ${changelog}
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${CPACK_PACKAGE_VERSION}.\n\n"
     " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${CPACK_CORVANE_CHANGELOG_DATE}\n")
execute_process(COMMAND gzip -9nf ${changelog} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "gzip ${changelog} failed")
endif()
