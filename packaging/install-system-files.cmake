# Install step (cmake --install, cpack) for the files that live outside the install prefix when the
# prefix is /usr, as GNUInstallDirs places them: configuration in /etc (<prefix>/etc for any other
# prefix), systemd units in /lib/systemd/system (<prefix>/lib/systemd/system). The relay's unit is
# written here too, since it names the installed binary and configuration file.
# Set by packaging/CMakeLists.txt: ambly_part (app | relay), ambly_source, ambly_gen, ambly_app_id,
# ambly_bindir, ambly_sysconfdir. DESTDIR is applied by file(INSTALL) itself.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc /etc)
  set(unit_dir /lib/systemd/system)
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/${ambly_sysconfdir}")
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

if(ambly_part STREQUAL "app")
  # Starts the tray companion at login; a user turns it off with `ambly --autostart off`.
  file(INSTALL DESTINATION "${etc}/xdg/autostart" TYPE FILE RENAME "${ambly_app_id}.desktop"
       FILES "${ambly_gen}/autostart.desktop")
elseif(ambly_part STREQUAL "relay")
  set(ambly_relay_bin "${CMAKE_INSTALL_PREFIX}/${ambly_bindir}/ambly-relay")
  set(ambly_relay_conf "${etc}/ambly-relay/relay.conf")
  file(READ "${ambly_source}/relay/ambly-relay.service.in" unit)
  file(CONFIGURE OUTPUT "${ambly_gen}/relay/ambly-relay.service" CONTENT "${unit}" @ONLY)
  file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${ambly_gen}/relay/ambly-relay.service")
  file(INSTALL DESTINATION "${etc}/ambly-relay" TYPE FILE FILES "${ambly_source}/relay/relay.conf")
endif()
