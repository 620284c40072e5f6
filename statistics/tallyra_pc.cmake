# Run by cmake --install: writes tallyra.pc for the prefix of this install (cmake --install
# --prefix may name another than the configured one). Its paths are written out whole, with no
# variable computed from where the file lies; a space or backslash in them is escaped with a
# backslash and a '$' doubled, as pkg-config reads them.
function(tallyra_pc_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(path "${dir}")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE " " "\\ " path "${path}")
  string(REPLACE "$" "$$" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

tallyra_pc_path(TALLYRA_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
tallyra_pc_path(TALLYRA_PC_LIBDIR "${TALLYRA_LIBDIR}")
tallyra_pc_path(TALLYRA_PC_INCLUDEDIR "${TALLYRA_INCLUDEDIR}")
set(_pc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${TALLYRA_LIBDIR}/pkgconfig/tallyra.pc")
if(IS_ABSOLUTE "${TALLYRA_LIBDIR}")
  set(_pc "$ENV{DESTDIR}${TALLYRA_LIBDIR}/pkgconfig/tallyra.pc")
endif()
message(STATUS "Installing: ${_pc}")
configure_file("${TALLYRA_PC_IN}" "${_pc}" @ONLY)
