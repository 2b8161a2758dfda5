# The browser front-end embedded into the executable.
#
# Included from CMakeLists.txt, this file sets up a build step that turns
# static/, templates/ and locales/ (plus the generated front-end files under
# ${CMAKE_BINARY_DIR}/frontend/{static,templates,locales}, which take
# precedence) into ${CMAKE_BINARY_DIR}/generated/tovik_assets.cpp: one
# `.incbin` per file and three tables sorted by path.
#
# Run as a script (cmake -P) it is that build step itself.
#
# Every `src="/static/..."` and `href="/static/..."` of a template gets the
# query `?v=` and the first 12 hex digits of that static file's SHA-256: the
# embedded template is a stamped copy under ${CMAKE_BINARY_DIR}/generated/
# stamped/. A changed file thus has a new address, and the server can let a
# browser keep a stamped one for good (web/static_routes.cpp).
#
# A build without the Brotli and zstd libraries (the Windows one) gets
# those forms of the static files made here instead, by the host's
# `brotli` and `zstd` programs, at the levels the library encoders use for
# embedded files; they are embedded beside the files.

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- build step: -DSOURCE_DIR= -DOVERLAY_DIR= -DOUT= -DOBJECT_FORMAT=coff|elf
  #      [-DBROTLI=program -DZSTD=program -DPRECOMPRESS_DIR=folder]
  function(tovik_escape out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
  endfunction()

  # The compressed form of `abs` (content digest `sha`) by `kind` (br or
  # zst), kept by digest in PRECOMPRESS_DIR so that an unchanged file is not
  # compressed again; its path in `out`.
  function(tovik_precompress out abs sha kind)
    set(dest "${PRECOMPRESS_DIR}/${sha}.${kind}")
    if(NOT EXISTS "${dest}")
      set(tmp "${dest}.tmp")
      if(kind STREQUAL "br")
        # Quality 11, window 22: BROTLI_MAX_QUALITY and BROTLI_DEFAULT_WINDOW.
        execute_process(COMMAND "${BROTLI}" -q 11 -w 22 -f -o "${tmp}" -- "${abs}" RESULT_VARIABLE rc)
      else()
        # The highest level with at most an 8 MiB window, as HTTP decoders
        # accept; the content size in the frame header.
        execute_process(COMMAND "${ZSTD}" -q -f --ultra -22 --zstd=wlog=23 --content-size -o "${tmp}" -- "${abs}"
                        RESULT_VARIABLE rc)
      endif()
      if(NOT rc EQUAL 0)
        file(REMOVE "${tmp}")
        message(FATAL_ERROR "compressing ${abs} (${kind}) failed: ${rc}")
      endif()
      file(RENAME "${tmp}" "${dest}")
    endif()
    set(${out} "${dest}" PARENT_SCOPE)
  endfunction()

  # The content stamp of a static file: the first digits of its digest.
  set(stamp_digits 12)

  # `text` with the stamp after every static address of an attribute whose
  # file is embedded (stamp_<MD5 of the path>, set by the static table).
  function(tovik_stamp_template out text)
    set(result "")
    set(rest "${text}")
    set(more ON)
    while(more)
      string(REGEX MATCH "(src|href)=\"/static/[^\"?#]+\"" ref "${rest}")
      if(ref STREQUAL "")
        set(more OFF)
      else()
        string(FIND "${rest}" "${ref}" at)
        string(LENGTH "${ref}" ref_len)
        string(SUBSTRING "${rest}" 0 ${at} before)
        math(EXPR after "${at} + ${ref_len}")
        string(SUBSTRING "${rest}" ${after} -1 rest)
        string(REGEX REPLACE "^(src|href)=\"/static/([^\"]+)\"$" "\\2" rel "${ref}")
        string(MD5 sid "${rel}")
        if(DEFINED stamp_${sid})
          string(REGEX REPLACE "\"$" "?v=${stamp_${sid}}\"" ref "${ref}")
        endif()
        string(APPEND result "${before}${ref}")
      endif()
    endwhile()
    string(APPEND result "${rest}")
    set(${out} "${result}" PARENT_SCOPE)
  endfunction()

  get_filename_component(stamped_dir "${OUT}" DIRECTORY)
  set(stamped_dir "${stamped_dir}/stamped")

  set(precompress OFF)
  if(BROTLI AND ZSTD AND PRECOMPRESS_DIR)
    set(precompress ON)
    file(MAKE_DIRECTORY "${PRECOMPRESS_DIR}")
  endif()

  set(asm "")
  set(decls "")
  set(tables "")
  set(n 0)
  foreach(table IN ITEMS Static Template Locale)
    string(TOLOWER "${table}" low)
    if(table STREQUAL "Static")
      set(folder static)
    elseif(table STREQUAL "Template")
      set(folder templates)
    else()
      set(folder locales)
    endif()
    # path -> absolute file; the build's generated copy wins over the source.
    set(paths "")
    foreach(root "${SOURCE_DIR}/${folder}" "${OVERLAY_DIR}/${folder}")
      if(IS_DIRECTORY "${root}")
        file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
        foreach(rel IN LISTS files)
          get_filename_component(leaf "${rel}" NAME)
          # Editor droppings and placeholders are not part of the front-end.
          if(leaf MATCHES "^\\.gitkeep$|^\\.DS_Store$|~$|\\.swp$")
            continue()
          endif()
          string(MD5 id "${rel}")
          if(NOT DEFINED file_${id})
            list(APPEND paths "${rel}")
          endif()
          set(file_${id} "${root}/${rel}")
        endforeach()
      endif()
    endforeach()
    list(SORT paths COMPARE STRING CASE SENSITIVE ORDER ASCENDING)
    list(REMOVE_DUPLICATES paths)

    set(rows "")
    set(count 0)
    foreach(rel IN LISTS paths)
      string(MD5 id "${rel}")
      set(abs "${file_${id}}")
      unset(file_${id})
      set(sym "tovik_asset_${low}_${count}")
      if(table STREQUAL "Template")
        # The stamped copy is what gets embedded; written only when it changed.
        file(READ "${abs}" template_text)
        tovik_stamp_template(template_text "${template_text}")
        set(stamped "${stamped_dir}/templates/${rel}")
        set(write_stamped ON)
        if(EXISTS "${stamped}")
          file(READ "${stamped}" old_text)
          if(old_text STREQUAL template_text)
            set(write_stamped OFF)
          endif()
        endif()
        if(write_stamped)
          file(WRITE "${stamped}" "${template_text}")
        endif()
        set(abs "${stamped}")
      endif()
      file(SHA256 "${abs}" sha)
      if(table STREQUAL "Static")
        string(SUBSTRING "${sha}" 0 ${stamp_digits} stamp_${id})
      endif()
      file(SIZE "${abs}" size)
      file(TIMESTAMP "${abs}" mtime "%s" UTC)
      tovik_escape(abs_esc "${abs}")
      tovik_escape(rel_esc "${rel}")
      # The digest in the text makes a changed file recompile this unit.
      if(OBJECT_FORMAT STREQUAL "coff")
        # Windows objects: a read-only data section, no symbol visibility,
        # and no section stack in the assembler (the code section follows).
        set(section ".section .rdata$tovik_assets,\\\"dr\\\"\\n")
        set(hidden "")
        set(pop ".text\\n")
      else()
        set(section ".pushsection .rodata.tovik_assets,\\\"a\\\",@progbits\\n")
        set(hidden ".hidden ${sym}\\n")
        set(pop ".popsection\\n")
      endif()
      string(APPEND asm
        "// ${rel_esc} sha256 ${sha}\n"
        "__asm__(\"${section}\"\n"
        "        \".balign 16\\n.globl ${sym}\\n${hidden}${sym}:\\n\"\n"
        "        \".incbin \\\"${abs_esc}\\\"\\n.byte 0\\n${pop}\");\n")
      string(APPEND decls "extern \"C\" const char ${sym}[];\n")
      # The Brotli and zstd forms, for the static files that are sent
      # compressed (not the PNG and ICO pictures, nor the tiny ones).
      set(forms "")
      get_filename_component(ext "${rel}" LAST_EXT)
      string(TOLOWER "${ext}" ext)
      if(precompress AND table STREQUAL "Static" AND size GREATER_EQUAL 32 AND NOT ext MATCHES "^\\.(png|ico)$")
        foreach(kind br zst)
          tovik_precompress(form "${abs}" "${sha}" ${kind})
          file(SIZE "${form}" form_size)
          tovik_escape(form_esc "${form}")
          set(form_sym "${sym}_${kind}")
          string(APPEND asm
            "__asm__(\"${section}\"\n"
            "        \".balign 16\\n.globl ${form_sym}\\n${hidden}${form_sym}:\\n\"\n"
            "        \".incbin \\\"${form_esc}\\\"\\n.byte 0\\n${pop}\");\n")
          string(APPEND decls "extern \"C\" const char ${form_sym}[];\n")
          string(APPEND forms ", std::string_view(${form_sym}, ${form_size})")
        endforeach()
      else()
        set(forms ", {}, {}")
      endif()
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," sha_bytes "${sha}")
      string(REGEX REPLACE ",$" "" sha_bytes "${sha_bytes}")
      if(mtime STREQUAL "")
        set(mtime_expr "std::nullopt")
      else()
        set(mtime_expr "std::uint64_t{${mtime}}")
      endif()
      string(APPEND rows
        "    {\"${rel_esc}\", ${mtime_expr}, std::nullopt, {${sha_bytes}}, std::string_view(${sym}, ${size})${forms}},\n")
      math(EXPR count "${count} + 1")
    endforeach()
    if(count EQUAL 0)
      string(APPEND tables "constinit const AssetTable ${table}Assets{};\n\n")
    else()
      string(APPEND tables
        "constexpr AssetRecord k${table}[] = {\n${rows}};\n"
        "constinit const AssetTable ${table}Assets{k${table}, ${count}};\n\n")
    endif()
    math(EXPR n "${n} + ${count}")
  endforeach()

  string(CONCAT text "// Generated at build time from the front-end folders. Do not edit.\n"
         "#include \"web/http/assets.h\"\n\n${asm}\n${decls}\nnamespace tovik::web {\n\n${tables}}  // namespace tovik::web\n")
  file(WRITE "${OUT}.tmp" "${text}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

# ---- configure time ---------------------------------------------------------

# Vendor copies (marked, DOMPurify) and the icon sprite, made at build time.
include(${CMAKE_CURRENT_LIST_DIR}/vendor.cmake OPTIONAL)

set(TOVIK_FRONTEND_OVERLAY "${CMAKE_BINARY_DIR}/frontend")
set(_tovik_assets_cpp "${CMAKE_BINARY_DIR}/generated/tovik_assets.cpp")
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/generated")

set(_tovik_asset_inputs "")
# The source folders only: what the build itself makes in the overlay is
# listed by its own step (TOVIK_VENDOR_OUTPUTS); globbing it too would find
# new files after every fresh build and configure again.
foreach(_dir static templates locales)
  file(GLOB_RECURSE _found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${CMAKE_SOURCE_DIR}/${_dir}/*")
  list(APPEND _tovik_asset_inputs ${_found})
endforeach()
if(TOVIK_VENDOR_OUTPUTS)
  list(APPEND _tovik_asset_inputs ${TOVIK_VENDOR_OUTPUTS})
endif()
list(REMOVE_DUPLICATES _tovik_asset_inputs)
list(SORT _tovik_asset_inputs)
# Part of the command line, so that adding or removing a file reruns the step
# even when no remaining file is newer than the output.
string(SHA1 _tovik_asset_list_hash "${_tovik_asset_inputs}")

set(_tovik_asset_deps ${_tovik_asset_inputs} "${CMAKE_CURRENT_LIST_FILE}")
if(TOVIK_VENDOR_TARGET)
  list(APPEND _tovik_asset_deps ${TOVIK_VENDOR_TARGET})
endif()

# The Windows build links no Brotli or zstd library: those forms of the
# static files are made here, on the build machine.
set(_tovik_precompress_args "")
if(WIN32)
  find_program(TOVIK_BROTLI_PROGRAM brotli REQUIRED)
  find_program(TOVIK_ZSTD_PROGRAM zstd REQUIRED)
  set(_tovik_precompress_args
    -DBROTLI=${TOVIK_BROTLI_PROGRAM} -DZSTD=${TOVIK_ZSTD_PROGRAM}
    -DPRECOMPRESS_DIR=${CMAKE_BINARY_DIR}/generated/precompressed)
endif()

add_custom_command(
  OUTPUT "${_tovik_assets_cpp}"
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOVERLAY_DIR=${TOVIK_FRONTEND_OVERLAY}
          -DOUT=${_tovik_assets_cpp}
          -DOBJECT_FORMAT=$<IF:$<PLATFORM_ID:Windows>,coff,elf>
          ${_tovik_precompress_args}
          -DLIST_HASH=${_tovik_asset_list_hash}
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${_tovik_asset_deps}
  COMMENT "Embedding the front-end files"
  VERBATIM)
add_custom_target(tovik_frontend DEPENDS "${_tovik_assets_cpp}")
if(TOVIK_VENDOR_TARGET)
  add_dependencies(tovik_frontend ${TOVIK_VENDOR_TARGET})
endif()

list(APPEND TOVIK_GENERATED_SOURCES "${_tovik_assets_cpp}")
set(TOVIK_FRONTEND_TARGET tovik_frontend)
