# Install layout, GNUInstallDirs style: every destination is relative to
# CMAKE_INSTALL_PREFIX, so DESTDIR and `cmake --install --prefix` place the whole
# tree. The exceptions are two directories of a package build (prefix /usr):
# the product's library directory /opt/veltrix/lib64, which the installed
# programs and libraries also carry as their run-time search path, and the
# distribution's systemd unit directory.
#
# Two components: "runtime" (programs, libraries, pages, units, boot hooks,
# completions, example configurations) and "dev" (headers, link names, .pc files).

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix" FORCE)
endif()
set(CMAKE_INSTALL_DOCDIR "share/doc/veltrix-agent" CACHE PATH "Documentation and example configurations")
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

set(KX_LIBDIR "" CACHE STRING
  "Library directory, relative to the prefix or absolute; also the run-time search path (empty: /opt/veltrix/lib64 for the prefix /usr, else the GNU libdir)")
set(KX_UNITDIR "" CACHE STRING
  "systemd unit directory, relative to the prefix or absolute (empty: the one systemd.pc names for the prefix /usr, else lib/systemd/system)")
set(KX_BINDIR "${CMAKE_INSTALL_BINDIR}" CACHE STRING "Program directory, relative to the prefix or absolute")
set(KX_MANDIR "${CMAKE_INSTALL_MANDIR}/man8" CACHE STRING "Section-8 page directory, relative to the prefix or absolute")

if(KX_LIBDIR)
  set(kx_libdir "${KX_LIBDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(kx_libdir "/opt/veltrix/lib64")
else()
  set(kx_libdir "${CMAKE_INSTALL_LIBDIR}")
endif()

if(KX_UNITDIR)
  set(kx_unitdir "${KX_UNITDIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Where this distribution's packages put their units (/lib/systemd/system on Debian 12).
  find_package(PkgConfig REQUIRED)
  pkg_get_variable(kx_unitdir systemd systemdsystemunitdir)
  if(NOT kx_unitdir)
    set(kx_unitdir "/lib/systemd/system")
  endif()
else()
  set(kx_unitdir "lib/systemd/system")
endif()

# kx_full_path(<var> <dir>): <dir> made absolute against the prefix.
function(kx_full_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

# Destinations used by the install rules of every folder.
set(KX_INSTALL_LIBDIR "${kx_libdir}")
kx_full_path(KX_INSTALL_FULL_LIBDIR "${kx_libdir}")
kx_full_path(KX_INSTALL_FULL_BINDIR "${KX_BINDIR}")
kx_full_path(KX_INSTALL_FULL_MANDIR "${KX_MANDIR}")
set(KX_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/veltrix")
set(KX_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(KX_INSTALL_UNITDIR "${kx_unitdir}")
set(KX_INSTALL_LIBEXECDIR "${CMAKE_INSTALL_LIBEXECDIR}/veltrix")
set(KX_INSTALL_INITRAMFSDIR "${CMAKE_INSTALL_DATAROOTDIR}/initramfs-tools")
set(KX_INSTALL_COMPLETIONDIR "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
set(KX_INSTALL_EXAMPLEDIR "${CMAKE_INSTALL_DOCDIR}/examples")

# Installed programs and libraries find the product's libraries there.
set(CMAKE_INSTALL_RPATH "${KX_INSTALL_FULL_LIBDIR}")

# An absolute destination cannot follow a prefix given only at install time:
# refuse before anything is written, rather than fill two trees.
foreach(dir KX_INSTALL_LIBDIR KX_INSTALL_UNITDIR KX_BINDIR KX_MANDIR)
  if(IS_ABSOLUTE "${${dir}}")
    list(APPEND kx_absolute_destinations "${${dir}}")
  endif()
endforeach()
if(kx_absolute_destinations)
  install(CODE "
    string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" kx_prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT kx_prefix STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
      message(FATAL_ERROR \"This build was configured for the prefix ${CMAKE_INSTALL_PREFIX} and installs into \"
        \"${kx_absolute_destinations}, which a prefix given at install time cannot move. \"
        \"Stage the package layout with DESTDIR=<dir> cmake --install <build>, or configure \"
        \"with -DCMAKE_INSTALL_PREFIX=\${CMAKE_INSTALL_PREFIX} to install there.\")
    endif()" ALL_COMPONENTS)
endif()

# kx_install_devel(<library target> PC <name> DESCRIPTION <text>
#                  HEADERS <file>... [HEADER_SUBDIR <dir>])
# The development files of one library: its public C headers under
# include/veltrix[/<dir>], and <name>.pc whose flags compile against those
# headers and link the library with its run-time search path.
function(kx_install_devel target)
  cmake_parse_arguments(A "" "PC;DESCRIPTION;HEADER_SUBDIR" "HEADERS" ${ARGN})
  set(header_dest "${KX_INSTALL_INCLUDEDIR}")
  if(A_HEADER_SUBDIR)
    string(APPEND header_dest "/${A_HEADER_SUBDIR}")
  endif()
  install(FILES ${A_HEADERS} DESTINATION "${header_dest}" COMPONENT dev)

  get_target_property(lib_name ${target} OUTPUT_NAME)
  if(NOT lib_name)
    set(lib_name ${target})
  endif()
  foreach(dir libdir includedir)
    string(TOUPPER ${dir} upper)
    set(${dir} "${KX_INSTALL_${upper}}")
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "\${prefix}/${${dir}}")
    endif()
  endforeach()
  set(pc "${CMAKE_BINARY_DIR}/pkgconfig/${A_PC}.pc")
  file(WRITE "${pc}.in"
"prefix=${CMAKE_INSTALL_PREFIX}
libdir=${libdir}
includedir=${includedir}

Name: ${A_PC}
Description: ${A_DESCRIPTION}
Version: ${PROJECT_VERSION}
Cflags: -I\${includedir}
Libs: -L\${libdir} -Wl,-rpath,\${libdir} -l${lib_name}
")
  configure_file("${pc}.in" "${pc}" COPYONLY)
  install(FILES "${pc}" DESTINATION "${KX_INSTALL_PKGCONFIGDIR}" COMPONENT dev)
endfunction()
