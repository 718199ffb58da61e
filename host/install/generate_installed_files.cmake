# Runs at install time (cmake --install), so the files that name installed programs carry the
# prefix of this install, also when it is given with --prefix. Expects SKYFOLD_INSTALL_SOURCE,
# SKYFOLD_INSTALL_GENERATED, SKYFOLD_BINDIR and SKYFOLD_LIBEXECDIR (set by install(CODE)).
set(SKYFOLD_BIN "${CMAKE_INSTALL_PREFIX}/${SKYFOLD_BINDIR}/skyfold")
set(SKYFOLD_ACTION "${CMAKE_INSTALL_PREFIX}/${SKYFOLD_LIBEXECDIR}/skyfold/file-manager-action")
foreach(name skyfold.service skyfold-autostart.desktop skyfold-servicemenu.desktop file-manager-action)
  configure_file("${SKYFOLD_INSTALL_SOURCE}/${name}.in" "${SKYFOLD_INSTALL_GENERATED}/${name}" @ONLY)
endforeach()
foreach(SKYFOLD_VERB pin unpin)
  configure_file("${SKYFOLD_INSTALL_SOURCE}/nautilus-script.in" "${SKYFOLD_INSTALL_GENERATED}/nautilus-${SKYFOLD_VERB}" @ONLY)
endforeach()

# The autostart entry belongs where the desktop looks for it: SKYFOLD_AUTOSTART_DIR from the
# environment (scripts/install.sh sets ~/.config/autostart for a per-user install), else
# etc/xdg/autostart below the prefix.
if(DEFINED ENV{SKYFOLD_AUTOSTART_DIR} AND NOT "$ENV{SKYFOLD_AUTOSTART_DIR}" STREQUAL "")
  set(autostart_dir "$ENV{SKYFOLD_AUTOSTART_DIR}")
else()
  set(autostart_dir "${CMAKE_INSTALL_PREFIX}/${SKYFOLD_SYSCONFDIR}/xdg/autostart")
endif()
file(INSTALL DESTINATION "${autostart_dir}" TYPE FILE RENAME skyfold.desktop
     FILES "${SKYFOLD_INSTALL_GENERATED}/skyfold-autostart.desktop")
