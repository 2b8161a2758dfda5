# The sources of tovik_core and of the unit tests, folder by folder: the
# portable files, those of one system (POSIX: Linux; WIN32: the MinGW build),
# the unit tests of the Linux build (TESTS) and those that run under Wine
# (WINDOWS_TESTS). A new file is listed here by hand (tests/layout checks
# that every file of src/ is). Two portable-looking files are POSIX only:
# the line-mode client's Markdown printer needs md4c, which has no Windows
# build here (markdown_win32.cpp prints the summary as plain wrapped text),
# and png_direct needs libdeflate.
include_guard(GLOBAL)

set(TOVIK_SOURCES "")
set(TOVIK_TEST_SOURCES "")
set(TOVIK_WINDOWS_TEST_SOURCES "")

function(tovik_sources folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;POSIX;WIN32;TESTS;WINDOWS_TESTS")
  set(prefix "${CMAKE_SOURCE_DIR}/src")
  if(NOT folder STREQUAL ".")
    string(APPEND prefix "/${folder}")
  endif()
  set(mine ${arg_SOURCES})
  if(WIN32)
    list(APPEND mine ${arg_WIN32})
    set(tests ${arg_WINDOWS_TESTS})
  else()
    list(APPEND mine ${arg_POSIX})
    set(tests ${arg_TESTS})
  endif()
  list(TRANSFORM mine PREPEND "${prefix}/")
  list(TRANSFORM tests PREPEND "${prefix}/")
  set(TOVIK_SOURCES ${TOVIK_SOURCES} ${mine} PARENT_SCOPE)
  if(WIN32)
    set(TOVIK_WINDOWS_TEST_SOURCES ${TOVIK_WINDOWS_TEST_SOURCES} ${tests} PARENT_SCOPE)
  else()
    set(TOVIK_TEST_SOURCES ${TOVIK_TEST_SOURCES} ${tests} PARENT_SCOPE)
  endif()
endfunction()


tovik_sources(.
  SOURCES
    cli.cpp
  TESTS
    cli_test.cpp)

tovik_sources(base
  SOURCES
    base64.cpp
  TESTS
    base64_test.cpp
  WINDOWS_TESTS
    base64_test.cpp)

tovik_sources(copilot_cli
  SOURCES
    image_file.cpp
    mcp_server.cpp
    reply.cpp
    setup.cpp
    tcp.cpp
    terminal_call.cpp
    terminal_launcher.cpp
    tool.cpp
    types.cpp
  POSIX
    tcp_posix.cpp
  WIN32
    tcp_win32.cpp
  TESTS
    mcp_server_test.cpp
    reply_test.cpp
    setup_test.cpp
    tcp_test.cpp
    terminal_call_test.cpp
    terminal_launcher_test.cpp
    tool_test.cpp
    types_test.cpp
  WINDOWS_TESTS
    reply_test.cpp
    tcp_win32_test.cpp
    terminal_launcher_win32_test.cpp)

tovik_sources(copilot_cli/client
  SOURCES
    cli_feedback.cpp
    clipboard_image.cpp
    draft_store.cpp
    input_history.cpp
    link.cpp
    ui_helpers.cpp
  TESTS
    draft_store_test.cpp
    input_history_test.cpp
    ui_helpers_test.cpp
  WINDOWS_TESTS
    ui_helpers_test.cpp)

tovik_sources(copilot_cli/client/line_mode
  SOURCES
    ansi.cpp
    client.cpp
    close.cpp
    editor.cpp
    print.cpp
  POSIX
    markdown.cpp
    md4c_library_posix.cpp
  WIN32
    markdown_win32.cpp
  TESTS
    editor_test.cpp
    markdown_test.cpp
    print_test.cpp
  WINDOWS_TESTS
    markdown_win32_test.cpp
    print_test.cpp)

tovik_sources(copilot_cli/client/tui
  SOURCES
    app.cpp
    screens.cpp
  TESTS
    app_test.cpp
    screens_test.cpp
  WINDOWS_TESTS
    app_test.cpp
    screens_test.cpp)

tovik_sources(desktop
  SOURCES
    http_get.cpp
    navigation.cpp
    poll.cpp
    window.cpp
  TESTS
    http_get_test.cpp
    navigation_test.cpp
    poll_test.cpp
    window_test.cpp)

tovik_sources(env
  SOURCES
    detect.cpp
  TESTS
    detect_test.cpp)

tovik_sources(image
  SOURCES
    compress.cpp
    jpeg_split.cpp
    resample.cpp
  POSIX
    codec_libjpeg.cpp
    png_direct.cpp
  WIN32
    codec_wic.cpp
  TESTS
    compress_test.cpp
    jpeg_split_test.cpp
    png_direct_test.cpp
    resample_test.cpp)

tovik_sources(mcp
  SOURCES
    line_reader.cpp
    output.cpp
    protocol.cpp
    server.cpp
    tools.cpp
  TESTS
    line_reader_test.cpp
    protocol_test.cpp
    server_test.cpp
    tools_test.cpp)

tovik_sources(modes
  SOURCES
    app_mode.cpp
    test_mode.cpp)

tovik_sources(platform
  SOURCES
    command_line.cpp
    exit_cleanup.cpp
    file_read.cpp
    fs_write.cpp
    socket_io.cpp
    terminal_io.cpp
    webview_gtk.cpp
  POSIX
    clipboard_posix.cpp
    clock_posix.cpp
    cpu_posix.cpp
    digest_posix.cpp
    environment_posix.cpp
    exit_cleanup_posix.cpp
    file_head_posix.cpp
    file_read_posix.cpp
    fs_write_posix.cpp
    install_files_posix.cpp
    io_posix.cpp
    machine_posix.cpp
    memory_posix.cpp
    paths_posix.cpp
    private_file_posix.cpp
    process_posix.cpp
    process_watch_posix.cpp
    program_posix.cpp
    shell_posix.cpp
    socket_owner_posix.cpp
    socket_io_posix.cpp
    stdio_posix.cpp
    terminal_io_posix.cpp
    terminal_window_posix.cpp
    thread_name_posix.cpp
    viewer_posix.cpp
  WIN32
    clipboard_win32.cpp
    clock_win32.cpp
    cpu_win32.cpp
    digest_win32.cpp
    dll_win32.cpp
    environment_win32.cpp
    exit_cleanup_win32.cpp
    file_head_win32.cpp
    file_read_win32.cpp
    fs_write_win32.cpp
    install_files_win32.cpp
    io_win32.cpp
    machine_win32.cpp
    memory_win32.cpp
    paths_win32.cpp
    private_file_win32.cpp
    process_watch_win32.cpp
    process_win32.cpp
    program_win32.cpp
    shell_win32.cpp
    socket_owner_win32.cpp
    socket_io_win32.cpp
    stdio_win32.cpp
    terminal_io_win32.cpp
    terminal_window_win32.cpp
    thread_name_win32.cpp
    viewer_win32.cpp
  TESTS
    command_line_test.cpp
    digest_test.cpp
    exit_cleanup_test.cpp
    file_read_test.cpp
    fs_write_test.cpp
    machine_test.cpp
    paths_test.cpp
    private_file_test.cpp
    process_test.cpp
    process_watch_test.cpp
    program_test.cpp
    shell_test.cpp
    socket_io_test.cpp
    socket_owner_test.cpp
    terminal_io_test.cpp
    terminal_window_test.cpp
    webview_gtk_test.cpp
  WINDOWS_TESTS
    clipboard_win32_test.cpp
    command_line_test.cpp
    command_line_win32_test.cpp
    digest_test.cpp
    file_read_test.cpp
    paths_win32_test.cpp
    terminal_window_win32_test.cpp)

tovik_sources(setup
  SOURCES
    config_file.cpp
    editors.cpp
    project_settings.cpp
  TESTS
    config_file_test.cpp
    editors_test.cpp
    project_settings_test.cpp)

tovik_sources(setup/legacy
  SOURCES
    cleanup.cpp
    folders.cpp
    python_files.cpp
    uninstall.cpp
  TESTS
    cleanup_test.cpp
    folders_test.cpp
    python_files_test.cpp
    uninstall_test.cpp)

tovik_sources(template
  SOURCES
    engine.cpp
    filters.cpp
    lexer.cpp
    parser.cpp
    renderer.cpp
    tree.cpp
    values.cpp
  TESTS
    engine_test.cpp)

tovik_sources(termkit
  SOURCES
    buffer.cpp
    keys.cpp
    layout.cpp
    terminal.cpp
    textarea.cpp
    widgets.cpp
    width.cpp
  TESTS
    buffer_test.cpp
    keys_test.cpp
    textarea_test.cpp
    width_test.cpp
  WINDOWS_TESTS
    buffer_test.cpp
    keys_test.cpp
    textarea_test.cpp
    width_test.cpp)

tovik_sources(update
  SOURCES
    check_helper.cpp
    install.cpp
    restart.cpp
    update_script.cpp
    updater.cpp
    url.cpp
    version.cpp
  POSIX
    check_helper_posix.cpp
    http_client_openssl.cpp
    tls_library_posix.cpp
  WIN32
    http_client_winhttp.cpp
  TESTS
    check_helper_test.cpp
    http_client_test.cpp
    install_test.cpp
    restart_test.cpp
    update_script_test.cpp
    updater_test.cpp
    url_test.cpp
    version_test.cpp
  WINDOWS_TESTS
    http_client_winhttp_test.cpp
    update_script_test.cpp
    update_script_win32_test.cpp)

tovik_sources(util
  SOURCES
    broadcast.cpp
    cancel.cpp
    console.cpp
    io_pool.cpp
    json_text.cpp
    logging.cpp
    notify.cpp
    parallel.cpp
    runtime.cpp
    tcp_probe.cpp
    time_format.cpp
    utf8.cpp
    work_pool.cpp
  TESTS
    blocking_test.cpp
    broadcast_test.cpp
    cancel_test.cpp
    io_pool_test.cpp
    json_text_test.cpp
    notify_test.cpp
    parallel_test.cpp
    path_text_test.cpp
    runtime_test.cpp
    time_format_test.cpp
    utf8_test.cpp
  WINDOWS_TESTS
    path_text_test.cpp
    utf8_test.cpp)

tovik_sources(web
  SOURCES
    http_server.cpp
    interaction.cpp
    launcher.cpp
    server.cpp
    session.cpp
    ws.cpp
    ws_messages.cpp
  TESTS
    http_server_test.cpp
    server_test.cpp
    session_test.cpp
    ws_test.cpp)

tovik_sources(web/http
  SOURCES
    access.cpp
    assets.cpp
    compression.cpp
    http.cpp
    router.cpp
    static_reply.cpp
    token.cpp
    wire_body.cpp
    ws_frames.cpp
  POSIX
    compression_codecs_brotli_zstd.cpp
  WIN32
    compression_codecs_none.cpp
  TESTS
    access_test.cpp
    assets_test.cpp
    compression_test.cpp
    router_test.cpp
    static_reply_test.cpp
    token_test.cpp
    ws_frames_test.cpp)

tovik_sources(web/routes
  SOURCES
    page_routes.cpp
    profile_files.cpp
    routes.cpp
    session_history.cpp
    static_routes.cpp
    submit_route.cpp
    templates.cpp
    update_routes.cpp
  TESTS
    profile_files_test.cpp
    session_history_test.cpp
    static_routes_test.cpp
    submit_route_test.cpp
    templates_test.cpp)
