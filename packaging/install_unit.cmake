# Run by `cmake --install`: writes the systemd unit naming the programs and
# docs where this install puts them (the prefix is known only now: --prefix
# may differ from the configured one).
file(READ ${unit_source} unit)
string(REPLACE "/usr/local/bin/sonded" "${CMAKE_INSTALL_PREFIX}/${bindir}/sonded" unit "${unit}")
string(REPLACE "/usr/local/share/doc/sonde" "${CMAKE_INSTALL_PREFIX}/${docdir}" unit "${unit}")
set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/sonded.service")
message(STATUS "Installing: ${target}")
file(WRITE ${target} "${unit}")
