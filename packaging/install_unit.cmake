# Run by `cmake --install`: writes the systemd units naming the programs and
# docs where this install puts them (the prefix is known only now: --prefix
# may differ from the configured one). Only a system prefix gets them where
# the system manager looks; under any other (e.g. ~/.local) a unit would run
# a program from a home directory it hides (ProtectHome=), so there the user
# unit among the examples is the one to use.
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
# A macro, so that the file joins this install's manifest.
macro(write_unit source target)
  file(READ ${source} unit)
  string(REPLACE "/usr/local/bin/sonded" "${prefix}/${bindir}/sonded" unit "${unit}")
  string(REPLACE "/usr/local/share/doc/sonde" "${prefix}/${docdir}" unit "${unit}")
  message(STATUS "Installing: $ENV{DESTDIR}${target}")
  file(WRITE "$ENV{DESTDIR}${target}" "${unit}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${target}")
endmacro()

write_unit(${unit_dir}/user/sonded.service ${prefix}/${docdir}/examples/user/sonded.service)
if(prefix STREQUAL "" OR prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
  foreach(unit sonded.service sonded@.service)
    write_unit(${unit_dir}/${unit} ${prefix}/lib/systemd/system/${unit})
  endforeach()
else()
  message(STATUS "Not installing the systemd units: ${CMAKE_INSTALL_PREFIX} is not /usr, "
                 "/usr/local or /; for systemd --user see examples/user/sonded.service")
endif()
