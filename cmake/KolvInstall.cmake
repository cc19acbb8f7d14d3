# Installs the headers, the static libraries, a CMake package (find_package(kolv_retrieval CONFIG))
# with namespaced targets, and a pkg-config file.
include(CMakePackageConfigHelpers)

set(KOLV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolv_retrieval)
get_property(KOLV_EXPORTED_TARGETS GLOBAL PROPERTY KOLV_EXPORTED_TARGETS)

install(TARGETS ${KOLV_EXPORTED_TARGETS} EXPORT kolv_retrieval-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp")
install(EXPORT kolv_retrieval-targets NAMESPACE kolv_retrieval:: DESTINATION ${KOLV_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kolv_retrieval-config.cmake.in
                              ${PROJECT_BINARY_DIR}/kolv_retrieval-config.cmake
                              INSTALL_DESTINATION ${KOLV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kolv_retrieval-config-version.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kolv_retrieval-config.cmake
              ${PROJECT_BINARY_DIR}/kolv_retrieval-config-version.cmake
              ${PROJECT_SOURCE_DIR}/cmake/KolvDependencies.cmake
        DESTINATION ${KOLV_CMAKE_DIR})

# pkg-config: one package with every library, dependants before what they use.
set(KOLV_PC_LIBS "")
foreach(target IN LISTS KOLV_EXPORTED_TARGETS)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    string(PREPEND KOLV_PC_LIBS "-l${target} ")
  endif()
endforeach()
set(KOLV_PC_REQUIRES "spdlog libpcre2-8 sqlite3 libcrypto libssl libpq")
if(KOLV_WITH_CROSS_ENCODER)
  string(APPEND KOLV_PC_REQUIRES " openblas sentencepiece libutf8proc")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kolv_retrieval.pc.in ${PROJECT_BINARY_DIR}/kolv_retrieval.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kolv_retrieval.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
