# What `cmake --install` puts under the prefix:
#
#   bin/                     fqc-worker, host-worker, media-upkeep, fq-macos-tools, fqc-adobe-test-host
#   lib/libfqc.a             the SDK: every SDK module and the platform layers it uses, one archive
#   include/fqc/             the SDK's public C headers
#   lib/cmake/fqc/           find_package(fqc) -> target fqc::fqc
#   lib/pkgconfig/fqc.pc     pkg-config --cflags --libs fqc
#   lib/framequill/          bundles: FQCVideoDecoder.appex, the application, the Adobe plug-in
#
# Deliverables that are bundles add their own install rules beside the ones here, with
# DESTINATION ${FQ_INSTALL_BUNDLEDIR}.
include(CMakePackageConfigHelpers)

set(FQ_INSTALL_BINDIR bin)
set(FQ_INSTALL_LIBDIR lib)
set(FQ_INSTALL_INCLUDEDIR include/fqc)
set(FQ_INSTALL_BUNDLEDIR lib/framequill)
set(FQ_SDK_VERSION 1.0.0)

# ------------------------------------------------------------------ programs and bundles
foreach(program fqc-worker host-worker media-upkeep fq-macos-tools fqc-adobe-test-host)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${FQ_INSTALL_BINDIR})
  endif()
endforeach()
foreach(bundle_target FQCVideoDecoder fqc-adobe-exporter)
  if(TARGET ${bundle_target})
    # The bundle is the folder two levels above its executable (Contents/MacOS).
    get_target_property(executable_dir ${bundle_target} LIBRARY_OUTPUT_DIRECTORY)
    get_filename_component(bundle ${executable_dir}/../.. ABSOLUTE)
    install(DIRECTORY ${bundle} DESTINATION ${FQ_INSTALL_BUNDLEDIR} USE_SOURCE_PERMISSIONS)
  endif()
endforeach()

# ------------------------------------------------------------------ public C headers
# Every header of the SDK's include/ folder, the lent-texture functions of the GPU layer and
# the DXV 3 packet decoder, gathered into one folder so they are checked and installed as a
# caller sees them. New headers in include/ are picked up when CMake next runs.
set(FQ_SDK_DIR ${CMAKE_SOURCE_DIR}/engine/tools/fqc-sdk)
file(GLOB fq_public_headers CONFIGURE_DEPENDS ${FQ_SDK_DIR}/include/*.h)
list(APPEND fq_public_headers
  ${CMAKE_SOURCE_DIR}/platform/gpu/fq_texture.h
  ${FQ_SDK_DIR}/src/framequill_dxv_packet/framequill_dxv_packet.h)
set(FQ_STAGED_INCLUDE ${CMAKE_BINARY_DIR}/sdk/include)
file(REMOVE_RECURSE ${FQ_STAGED_INCLUDE})
set(fq_header_checks_c "")
set(fq_header_checks_cxx "")
foreach(header ${fq_public_headers})
  get_filename_component(name ${header} NAME)
  get_filename_component(stem ${header} NAME_WE)
  configure_file(${header} ${FQ_STAGED_INCLUDE}/fqc/${name} COPYONLY)
  # Each header alone, first in its translation unit, as C99 and as C++17.
  set(check ${CMAKE_BINARY_DIR}/sdk/header_checks/${stem})
  file(WRITE ${check}.c.in "#include <fqc/${name}>\nint fq_header_check_${stem}_c;\n")
  file(WRITE ${check}.cpp.in "#include <fqc/${name}>\nint fq_header_check_${stem}_cxx;\n")
  configure_file(${check}.c.in ${check}.c COPYONLY)
  configure_file(${check}.cpp.in ${check}.cpp COPYONLY)
  list(APPEND fq_header_checks_c ${check}.c)
  list(APPEND fq_header_checks_cxx ${check}.cpp)
endforeach()
add_library(fqc_header_check_c99 OBJECT ${fq_header_checks_c})
set_target_properties(fqc_header_check_c99 PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
add_library(fqc_header_check_cxx17 OBJECT ${fq_header_checks_cxx})
set_target_properties(fqc_header_check_cxx17 PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF)
foreach(check fqc_header_check_c99 fqc_header_check_cxx17)
  target_include_directories(${check} PRIVATE ${FQ_STAGED_INCLUDE})
  target_compile_options(${check} PRIVATE -pedantic-errors)
endforeach()
install(DIRECTORY ${FQ_STAGED_INCLUDE}/fqc/ DESTINATION ${FQ_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")

# ------------------------------------------------------------------ the SDK archive
# The static libraries the SDK is made of, found by walking the link interface of fqc_sdk;
# imported targets met on the way are the SDK's outside dependencies.
function(fq_link_closure root out_static out_imported)
  set(pending ${root})
  set(seen "")
  set(static "")
  set(imported "")
  while(pending)
    list(POP_FRONT pending item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item MATCHES "^\\$<" OR NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(is_imported ${item} IMPORTED)
    if(is_imported)
      list(APPEND imported ${item})
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND static ${item})
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  set(${out_static} ${static} PARENT_SCOPE)
  set(${out_imported} ${imported} PARENT_SCOPE)
endfunction()

# Everything a library target puts into its archive: the objects it compiles, those of the
# object libraries joined to it as $<TARGET_OBJECTS:...> sources or linked to it directly,
# and object files named as sources. Per-ISA kernel variants join their library this way,
# and $<TARGET_OBJECTS> of the library alone does not carry them.
function(fq_archive_objects target out)
  set(pending ${target})
  set(seen "")
  set(objects "")
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    list(APPEND objects "$<TARGET_OBJECTS:${item}>")
    get_target_property(source_dir ${item} SOURCE_DIR)
    get_target_property(sources ${item} SOURCES)
    foreach(source IN LISTS sources)
      string(REGEX MATCHALL "\\$<TARGET_OBJECTS:[^>]+>" joined "${source}")
      if(joined)
        foreach(expression IN LISTS joined)
          string(REGEX REPLACE "^\\$<TARGET_OBJECTS:(.+)>$" "\\1" joined_target "${expression}")
          list(APPEND pending ${joined_target})
        endforeach()
      elseif(source MATCHES "\\.(o|obj)$" AND NOT source MATCHES "^\\$<")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE object)
        list(APPEND objects ${object})
      endif()
    endforeach()
    get_target_property(links ${item} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(TARGET ${link})
        get_target_property(link_type ${link} TYPE)
        if(link_type STREQUAL "OBJECT_LIBRARY")
          list(APPEND pending ${link})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()

# Run once every directory has been read, so sources that join a library after this file is
# included still reach the archive.
function(fq_sdk_archive_and_package)
  fq_link_closure(fqc_sdk sdk_archives sdk_imported)
  add_library(fqc STATIC)
  foreach(archive ${sdk_archives})
    fq_archive_objects(${archive} objects)
    target_sources(fqc PRIVATE ${objects})
  endforeach()
  set_target_properties(fqc PROPERTIES
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sdk/lib
    LINKER_LANGUAGE CXX)
  install(FILES $<TARGET_FILE:fqc> DESTINATION ${FQ_INSTALL_LIBDIR})
  if(FQ_BUILD_TESTS)
    # Every symbol that any of the SDK's libraries defines is defined by the archive too.
    set(parts "")
    foreach(archive ${sdk_archives})
      list(APPEND parts $<TARGET_FILE:${archive}>)
    endforeach()
    add_test(NAME SdkArchive.DefinesEverySymbolOfTheSdkLibraries
      COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/check_sdk_archive.sh ${CMAKE_NM} $<TARGET_FILE:fqc> ${parts})
  endif()
  fq_sdk_package("${sdk_imported}")
endfunction()

# ------------------------------------------------------------------ CMake package, pkg-config
# An outside program links the archive, the Debian libraries it was built against and the
# C++ runtime: its sources may be plain C, and a C-only project neither links with the C++
# driver nor honours IMPORTED_LINK_INTERFACE_LANGUAGES. Nothing of the dependencies reaches
# its compile flags: the SDK's headers include none of theirs.
set(fq_pkg_LZ4 liblz4)
set(fq_pkg_FFMPEG libavformat libavcodec libswscale libswresample libavutil)
set(fq_pkg_PLIST libplist-2.0)
set(fq_pkg_TBB tbb)
set(fq_pkg_Snappy snappy)
set(fq_pkg_spdlog spdlog)

function(fq_sdk_package imported)
  set(cxx_runtime ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
  list(REMOVE_ITEM cxx_runtime ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
  list(REMOVE_DUPLICATES cxx_runtime)

  set(package_find "")
  set(package_links "")
  set(pc_modules "")
  set(pc_libs "")
  foreach(dependency ${imported})
    get_target_property(type ${dependency} TYPE)
    get_target_property(dependency_links ${dependency} INTERFACE_LINK_LIBRARIES)
    if(type STREQUAL "INTERFACE_LIBRARY" AND NOT dependency_links)
      continue()  # headers only, and the SDK's public headers include none
    endif()
    if(dependency MATCHES "^PkgConfig::(.*)$")
      set(modules ${fq_pkg_${CMAKE_MATCH_1}})
      if(NOT modules)
        message(FATAL_ERROR "FqInstall: no pkg-config modules known for ${dependency}")
      endif()
      string(JOIN " " module_text ${modules})
      string(APPEND package_find
        "pkg_check_modules(fqc_dep_${CMAKE_MATCH_1} REQUIRED QUIET IMPORTED_TARGET ${module_text})\n")
      list(APPEND package_links PkgConfig::fqc_dep_${CMAKE_MATCH_1})
      list(APPEND pc_modules ${modules})
    elseif(dependency MATCHES "^([A-Za-z_]+)::")
      set(package ${CMAKE_MATCH_1})
      string(APPEND package_find "find_dependency(${package})\n")
      list(APPEND package_links ${dependency})
      if(package STREQUAL "Threads")
        list(APPEND pc_libs -pthread)
      elseif(package STREQUAL "astcenc")
        list(APPEND pc_libs -lastcenc)
      elseif(fq_pkg_${package})
        list(APPEND pc_modules ${fq_pkg_${package}})
      else()
        message(FATAL_ERROR "FqInstall: no pkg-config form known for ${dependency}")
      endif()
    endif()
  endforeach()

  # The archive is static only, so its dependencies belong in Libs: Requires and
  # Requires.private would both hand their modules' Cflags to every consumer, and --static
  # would pull in FFmpeg's own static dependencies, which no -dev package provides.
  list(REMOVE_DUPLICATES pc_modules)
  execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --libs ${pc_modules}
    OUTPUT_VARIABLE module_libs OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(module_libs UNIX_COMMAND "${module_libs}")
  list(APPEND pc_libs ${module_libs})
  foreach(library ${cxx_runtime})
    list(APPEND pc_libs -l${library})
  endforeach()
  list(REMOVE_DUPLICATES pc_libs)
  string(JOIN " " FQ_PC_LIBS ${pc_libs})

  # $<LINK_ONLY:...> keeps the dependencies' compile definitions and include folders out of
  # the consumer's compilation.
  set(FQ_PACKAGE_FIND "${package_find}")
  set(FQ_PACKAGE_LINK_TARGETS "")
  foreach(link ${package_links} ${cxx_runtime})
    list(APPEND FQ_PACKAGE_LINK_TARGETS "\$<LINK_ONLY:${link}>")
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/fqcConfig.cmake.in ${CMAKE_BINARY_DIR}/sdk/fqcConfig.cmake @ONLY)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/fqcConfigVersion.cmake
    VERSION ${FQ_SDK_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/sdk/fqcConfig.cmake ${CMAKE_BINARY_DIR}/sdk/fqcConfigVersion.cmake
    DESTINATION ${FQ_INSTALL_LIBDIR}/cmake/fqc)

  configure_file(${CMAKE_SOURCE_DIR}/cmake/fqc.pc.in ${CMAKE_BINARY_DIR}/sdk/fqc.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/sdk/fqc.pc DESTINATION ${FQ_INSTALL_LIBDIR}/pkgconfig)
endfunction()

cmake_language(DEFER CALL fq_sdk_archive_and_package)
