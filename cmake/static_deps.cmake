# Start-up: the executable binds the image and compression libraries from
# the static archives that Debian's -dev packages ship, and libstdc++ and
# libgcc statically. Most of a start-up is otherwise the dynamic loader
# mapping some fifteen shared libraries and looking up their symbols.
# Libraries that few runs need are loaded at run time instead, and not
# linked: OpenSSL by the updater's client (whose tables alone would add a
# hundred pages to relocate at every start), md4c by the line-mode client,
# GTK and WebKitGTK by the viewer.
#
# -DTOVIK_STATIC_DEPS=OFF links the shared libraries instead. Sanitizer
# builds always do (their run-times want the shared libstdc++).
#
# Include after the find_package / pkg_check_modules calls; defines
# tovik_static_link_options(target) for the executable.
include_guard(GLOBAL)

option(TOVIK_STATIC_DEPS "Link third-party libraries from their static archives" ON)
if(SANITIZE)
  set(TOVIK_STATIC_DEPS OFF)
endif()

function(tovik_static_link_options target)
  if(TOVIK_STATIC_DEPS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  # Relative relocations packed (DT_RELR, glibc 2.36 and later), and no
  # library kept that nothing refers to. Binding stays lazy: -z now costs
  # more than it saves here (callgrind, `server` to the initialize reply:
  # 1.38 M instructions lazy, 1.58 M with every symbol bound at start).
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TOVIK_HAVE_RELR)
  target_link_options(${target} PRIVATE -Wl,-O1 -Wl,--as-needed)
  if(TOVIK_HAVE_RELR)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

if(NOT TOVIK_STATIC_DEPS)
  return()
endif()

# The archive lib<name>.a, or a fatal error naming the package to install.
function(tovik_archive var name package)
  find_library(TOVIK_ARCHIVE_${name} NAMES lib${name}.a)
  if(NOT TOVIK_ARCHIVE_${name})
    message(FATAL_ERROR "lib${name}.a not found: install ${package} (scripts/install-deps.sh), "
      "or configure with -DTOVIK_STATIC_DEPS=OFF")
  endif()
  set(${var} "${TOVIK_ARCHIVE_${name}}" PARENT_SCOPE)
endfunction()

# An imported library target (find_package) pointed at an archive.
function(tovik_use_archive target archive)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive}")
  get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
  if(configs)
    foreach(cfg IN LISTS configs)
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${cfg} "${archive}")
    endforeach()
  endif()
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

tovik_archive(_z z zlib1g-dev)
tovik_archive(_png png16 libpng-dev)
tovik_archive(_jpeg jpeg libjpeg62-turbo-dev)
tovik_archive(_brotlienc brotlienc libbrotli-dev)
tovik_archive(_brotlidec brotlidec libbrotli-dev)
tovik_archive(_brotlicommon brotlicommon libbrotli-dev)
tovik_archive(_zstd zstd libzstd-dev)
tovik_archive(_webp webp libwebp-dev)
tovik_archive(_deflate deflate libdeflate-dev)

tovik_use_archive(ZLIB::ZLIB "${_z}")
tovik_use_archive(PNG::PNG "${_png}" m)
tovik_use_archive(JPEG::JPEG "${_jpeg}")
# pkg-config's imported targets are interface targets: their link list is
# replaced whole.
set_target_properties(PkgConfig::BROTLI PROPERTIES INTERFACE_LINK_LIBRARIES "${_brotlienc};${_brotlidec};${_brotlicommon}")
set_target_properties(PkgConfig::ZSTD PROPERTIES INTERFACE_LINK_LIBRARIES "${_zstd};Threads::Threads")
set_target_properties(PkgConfig::WEBP PROPERTIES INTERFACE_LINK_LIBRARIES "${_webp};m;Threads::Threads")
set_target_properties(PkgConfig::DEFLATE PROPERTIES INTERFACE_LINK_LIBRARIES "${_deflate}")
