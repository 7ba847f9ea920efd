# The Debian package: `cpack -G DEB` in the build folder (or
# `cpack --config build/CPackConfig.cmake`) makes quorvane_<version>_<arch>.deb
# from the install rules: the program, the client stand-in, the remote helper,
# their manual pages, the desktop launcher and its icon, the AppStream
# metadata, the copyright and the changelog, all under /usr. The
# runtime dependencies are read from the programs' own libraries
# (dpkg-shlibdeps), so they follow whatever the build linked.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quorvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "run, watch and restart several SETI@home command-line clients")
set(CPACK_PACKAGE_DESCRIPTION
    "quorvane is a small GTK desktop program that runs several SETI@home
command-line clients at once, on this machine or on others through ssh, reads
each client's console output from a pseudo-terminal and shows its state in a
list, a details window and a coloured log. It restarts clients that crash
(more and more slowly when they crash again and again), runs once per desktop
session, answers --status, --start, --stop and --restart from a shell, and
tells the desktop when a client crashes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # quorvane_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quorvane maintainers <${QV_MAINTAINER}>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# One instance per session, the command line and the engine's user unit
# (Type=dbus) need the user's session bus, which systemd starts with
# dbus-user-session; ssh is how clients on other machines are reached, and
# systemd's systemd-stdio-bridge what `quorvane --bridge` joins another
# computer's window to this one's session bus with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "dbus-user-session")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, systemd")
include(CPack)
