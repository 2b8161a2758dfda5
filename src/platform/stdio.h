// What the process was given as its standard streams.
#pragma once

namespace tovik::platform {

// Whoever started the process supplied a standard input (a pipe, a file or
// a terminal), as an editor does for an MCP server. A double-clicked start
// has none.
bool has_stdin_handle();

// Standard input is an interactive console.
bool stdin_is_console();

// Standard output is an interactive console.
bool stdout_is_console();

// A write to a closed pipe must come back as an error, not end the process.
void ignore_broken_pipe();

// Reads at most `size` bytes of the input descriptor `fd` into `buf`, as
// read(2) does: the count, 0 at the end, -1 with errno set on failure. A
// console (Windows) is read as UTF-16 and handed on as UTF-8.
long read_input(int fd, char* buf, unsigned long size);

}  // namespace tovik::platform
