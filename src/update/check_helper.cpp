/*
 * Packs the update check's result into one text under a status line, and unpacks it on the other
 * side of the process boundary.
 */
#include "update/check_helper.h"

namespace tovik::update {

namespace {
constexpr std::string_view kOk = "ok\n";
constexpr std::string_view kError = "error\n";
}  // namespace

std::string helper_report(const Result<std::string>& body) {
    if (body) return std::string(kOk) + *body;
    return std::string(kError) + body.error();
}

Result<std::string> read_helper_report(std::string_view output, int exit_code) {
    if (exit_code == 0 && output.substr(0, kOk.size()) == kOk) return std::string(output.substr(kOk.size()));
    // An error mark with no reason after it falls through to the exit code message, as there is
    // nothing to pass on.
    if (exit_code == 0 && output.substr(0, kError.size()) == kError && output.size() > kError.size())
        return make_error(std::string(output.substr(kError.size())));
    if (exit_code < 0) return make_error(std::string("更新检查进程异常结束（被信号终止）"));
    return make_error("更新检查进程异常结束（退出码 " + std::to_string(exit_code) + "）");
}

}  // namespace tovik::update
