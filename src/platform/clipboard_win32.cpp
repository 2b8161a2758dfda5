#include "platform/clipboard.h"

#include <thread>

#include "platform/command_line.h"
#include "platform/program.h"
#include "platform/win32_spawn.h"
#include "base/base64.h"

namespace tovik::platform {
namespace {

// Takes the clipboard's image, encodes it as PNG and prints it in Base64;
// exits with 1 when the clipboard holds no image. Fixed text: nothing from
// outside goes into the command line.
constexpr const char* kScript =
    "\n"
    "Add-Type -AssemblyName System.Windows.Forms\n"
    "$img = [System.Windows.Forms.Clipboard]::GetImage()\n"
    "if ($img -eq $null) { exit 1 }\n"
    "$ms = New-Object System.IO.MemoryStream\n"
    "$img.Save($ms, [System.Drawing.Imaging.ImageFormat]::Png)\n"
    "$bytes = $ms.ToArray()\n"
    "[Convert]::ToBase64String($bytes)\n";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

ClipboardImage read_clipboard_png(std::chrono::milliseconds limit) {
    ClipboardImage out;
    out.tool = "PowerShell";
    // Absolute PATH entries only, and the program itself (never a script
    // of that name): the working folder may be anyone's repository.
    auto program = find_on_search_path("powershell.exe", search_path_value());
    if (!program) {
        out.status = ClipboardImage::Status::StartFailed;
        out.error = win32::error_text(ERROR_FILE_NOT_FOUND);
        return out;
    }
    auto pipe = win32::make_pipe(true);
    if (!pipe) {
        out.status = ClipboardImage::Status::StartFailed;
        out.error = pipe.error();
        return out;
    }
    win32::Handle null_in = win32::open_null(false), null_err = win32::open_null(true);
    win32::ChildStart start;
    start.application = program->wstring();
    start.command_line = win32::widen(windows_command_line("powershell", {"-NoProfile", "-Command", kScript}));
    start.in = null_in.get();
    start.out = pipe->theirs.get();
    start.err = null_err.get();
    auto process = win32::start_child(std::move(start));
    pipe->theirs.reset();  // the child holds its own end now
    if (!process) {
        out.status = ClipboardImage::Status::StartFailed;
        out.error = process.error();
        return out;
    }
    // The output is read beside the wait, so that a full pipe never stalls
    // the child.
    std::string text;
    std::thread reader([&text, h = pipe->ours.get()] {
        char buf[65536];
        DWORD n = 0;
        while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    });
    const DWORD waited = ::WaitForSingleObject(process->get(), static_cast<DWORD>(limit.count()));
    if (waited != WAIT_OBJECT_0) {
        ::TerminateProcess(process->get(), 1);
        ::WaitForSingleObject(process->get(), INFINITE);
    }
    reader.join();
    if (waited != WAIT_OBJECT_0) {
        out.status = ClipboardImage::Status::TimedOut;
        return out;
    }
    DWORD code = 1;
    if (!::GetExitCodeProcess(process->get(), &code)) {
        out.status = ClipboardImage::Status::StartFailed;
        out.error = win32::last_error_text();
        return out;
    }
    if (code != 0) {
        out.status = ClipboardImage::Status::NoImage;
        return out;
    }
    std::string_view trimmed = text;
    while (!trimmed.empty() && is_space(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && is_space(trimmed.back())) trimmed.remove_suffix(1);
    auto bytes = base64::decode_strict(trimmed);
    if (!bytes) {
        out.status = ClipboardImage::Status::BadOutput;
        out.error = bytes.error();
        return out;
    }
    out.status = ClipboardImage::Status::Done;
    out.bytes = std::move(*bytes);
    return out;
}

}  // namespace tovik::platform
