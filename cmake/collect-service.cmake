# tq37-collect.service and the sample configuration it reads, in the tools'
# package: the unit where the system's units are, the configuration under
# /etc/tq37 (a conffile), and the maintainer script that makes the service's
# system user. Under /usr (the packages) those are /lib/systemd/system and
# /etc; under another prefix they stay below it.
if(NOT TQ37_TOOLS OR WIN32)
  return()
endif()
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tq37_unit_dir /lib/systemd/system)
  set(tq37_config_dir /etc/tq37)
else()
  set(tq37_unit_dir lib/systemd/system)
  set(tq37_config_dir ${CMAKE_INSTALL_SYSCONFDIR}/tq37)
endif()
set(TQ37_COLLECT_CONFIG ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tq37/collect.toml)
configure_file(${PROJECT_SOURCE_DIR}/packaging/tq37-collect.service.in
               ${PROJECT_BINARY_DIR}/packaging/tq37-collect.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/tq37-collect.service DESTINATION ${tq37_unit_dir}
        COMPONENT tools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/collect.toml DESTINATION ${tq37_config_dir}
        COMPONENT tools)
set(TQ37_COLLECT_UNIT ${PROJECT_BINARY_DIR}/packaging/tq37-collect.service)
