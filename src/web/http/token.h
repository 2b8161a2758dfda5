// The local web server's access token, and how our own same-user processes
// find each other's.
//
// Every request to the web server, on loopback too, must carry the token of
// the process that serves it, and nothing a browser sends on its own does:
// the page keeps the token from its address (`?token=` on the address the
// launcher opens) and adds it to every request it makes and to `/ws`; our
// own peers send it in the `X-Tovik-Token` header. There is no cookie: a
// browser sends cookies to every port of a host, so one would reach any
// other server on 127.0.0.1. Peers (app mode's scan and wake-up, the
// viewer's session poll, a restart after an update) read the token of the
// server on a port from that server's token file:
//
//   $XDG_RUNTIME_DIR/mcp-ai-tovik/web-{port}.token
//   (else <config folder>/mcp-ai-tovik/run/web-{port}.token)
//
// written 0600 in a 0700 folder, checked for owner and mode on read, and
// removed when the serving process ends. The token dies with its process:
// a page left open across a restart is refused and says it must be opened
// again from the new address.
//
// Typical uses:
//   open_in_browser(tokened_url(server.url()));                 // our own page
//   auto token = peer_token_for("http://127.0.0.1:8766");        // a peer's routes
//   if (token) request.set(kTokenHeader, *token);
//   std::string page = peer_page_url("http://127.0.0.1:8766");   // a peer's page
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::web {

// This process's token: 32 lower-case hex digits (128 bits from the
// system's random source), made on first use, never changed.
const std::string& process_token();

// The request header our own peers carry the token in.
inline constexpr const char* kTokenHeader = "X-Tovik-Token";

// The cookie name older versions kept the token under on `port`
// ("tovik_token_{port}"); the server only ever tells browsers to drop it.
std::string legacy_cookie_name(std::uint16_t port);

// `url` with "token=..." appended to its query: "http://h:p" gives
// "http://h:p/?token=T", "http://h:p/x?a=1" gives "http://h:p/x?a=1&token=T".
std::string url_with_token(std::string_view url, std::string_view token);

// url_with_token(url, process_token()): the address of this process's own
// page to open in a browser or the viewer.
std::string tokened_url(std::string_view url);

// The value of the url's `token` query parameter, if it has one.
std::optional<std::string> token_in_url(std::string_view url);

// The url without its `token` query parameter (and without a "?" left empty).
std::string url_without_token(std::string_view url);

// Where token files live: the first folder that can be used, or nothing.
std::optional<std::filesystem::path> token_dir();
std::optional<std::filesystem::path> token_file(std::uint16_t port);

// Writes this process's token for its server on `port` and arranges its
// removal when the process ends. Gives the file's path.
Result<std::filesystem::path> publish_token(std::uint16_t port);

// Writes a small private page that sends a browser on to `url` with this
// process's token: "open-{port}.html", 0600 in token_dir(), removed when
// the process ends. The browser is opened on this file, so the token is on
// no command line (which every local user can read in /proc).
Result<std::filesystem::path> write_page_opener(std::string_view url);

// Removes a file publish_token wrote (its server is gone).
void withdraw_token(const std::filesystem::path& file);

// The token of a same-user server on this machine's `port`, from its file.
// Nothing when there is no file, or when the folder or the file belongs to
// another user, is open to group or others, is not a plain file, or does
// not hold a token.
std::optional<std::string> read_peer_token(std::uint16_t port);

// For a request to `url`: the token of the server there, for kTokenHeader:
// the url's own `token` parameter, else, for a loopback address
// ("127.x.x.x", "localhost", "[::1]"), the token file of its port. Nothing
// for any other host, so a token never leaves the machine.
std::optional<std::string> peer_token_for(std::string_view url);

// The page address of a peer server: `url` with its token (as above) when
// one is known, else `url` as it is.
std::string peer_page_url(std::string_view url);

}  // namespace tovik::web
