// The update check's request made by a helper process, `EXE update-check`:
// the https request loads OpenSSL (about 5 MB of mapped code, tables and
// heap), and a process that runs all day then keeps all of it for a
// request made every half hour. The helper maps it for the second the
// request takes and gives it back when it ends.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovik::update {

// Starts the helper and gives the reply body it fetched, or the reason it
// gives for having none (texts as fetch_update_check_body gives them).
// The helper is ended when it overruns the check's time limit, and always
// reaped. When it cannot be started, the request is made in this process.
boost::asio::awaitable<Result<std::string>> fetch_update_check_body_in_helper();

// What the helper writes to standard output, and how it is read back:
// "ok\n" and the body, or "error\n" and the reason.
std::string helper_report(const Result<std::string>& body);
Result<std::string> read_helper_report(std::string_view output, int exit_code);

}  // namespace tovik::update
