# The agent-integration flows of the real application. The tray is driven over D-Bus as a desktop
# drives it, through a small StatusNotifierWatcher of our own on a private session bus.
find_package(Qt6 6.4 QUIET COMPONENTS Core DBus)
if(TARGET Qt6::DBus)
  add_executable(sni_watcher ${CMAKE_CURRENT_SOURCE_DIR}/app/sni_watcher.cpp)
  set_target_properties(sni_watcher PROPERTIES AUTOMOC ON)
  target_link_libraries(sni_watcher PRIVATE Qt6::Core Qt6::DBus)
endif()
