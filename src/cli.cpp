/*
 * Turns the argument list into either a chosen command or a text with an exit code. build_cli
 * declares the grammar and ties each option to a field of a Values object; parse_cli runs CLI11
 * over the arguments and maps the subcommand that was parsed to its command struct. CLI11 signals
 * help, version and errors by exceptions, and parse_cli turns the ones it expects into a CliExit.
 * Nothing here prints or ends the process, which leaves both to the caller.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tovik {
namespace {

constexpr const char* kAbout = "MCP AI Tovik - 智能交互反馈 MCP 服务器";

// CLI11 writes parsed options straight into these fields. An option that is not given leaves its
// field alone, so the initial values here are the real defaults.
struct Values {
    std::string url;
    std::string session_id;
    std::string project_name;
    bool legacy = false;
    std::string port_dir;
    bool web = false;
    uint64_t timeout = 60;
    std::vector<std::string> help_topic;
};

// Owns the CLI11 app; the raw pointers name subcommands that the app owns, so they are valid only
// as long as `app` is. The app lives on the heap, so moving a Definition does not disturb them.
struct Definition {
    std::unique_ptr<CLI::App> app;
    CLI::App* server = nullptr;
    CLI::App* appmode = nullptr;
    CLI::App* view = nullptr;
    CLI::App* version = nullptr;
    CLI::App* copilot = nullptr;
    CLI::App* feedback = nullptr;
    CLI::App* test = nullptr;
    CLI::App* update_check = nullptr;
    CLI::App* help = nullptr;
};

// The options keep references into `v`, so `v` must stay in place and alive until parsing is done.
Definition build_cli(const std::string& program_name, Values& v) {
    Definition d;
    d.app = std::make_unique<CLI::App>(kAbout, program_name);
    CLI::App& app = *d.app;
    // Zero is allowed so that a bare program name parses and yields an empty command; a second
    // subcommand is an error.
    app.require_subcommand(0, 1);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string("mcp-ai-tovik ") + TOVIK_VERSION, "Print version");
    // A subcommand does not hand arguments it doesn't know back to the app, so `server -V` is
    // refused although `-V` alone works.
    app.fallthrough(false);

    auto sub = [&](const char* name, const char* help) {
        CLI::App* s = app.add_subcommand(name, help);
        s->set_help_flag("-h,--help", "Print help");
        return s;
    };
    d.server = sub("server", "启动 MCP 服务器（stdio 模式，供 AI 助手调用）");
    d.appmode = sub("app", "独立运行模式 - 启动 Web UI 并自动配置 VS Code MCP");
    d.view = sub("view", "打开原生窗口查看指定 URL（供 server 模式内部调用）");
    // An empty group only keeps the subcommand out of the listing; it still parses and has its own
    // help.
    d.view->group("");  // hidden
    d.view->add_option("--url", v.url, "要加载的 Web UI URL")->required()->type_name("<URL>");
    d.version = sub("version", "显示版本信息");
    d.copilot = sub("copilot-server", "启动 Copilot CLI Tovik MCP 服务器");
    d.feedback = sub("cli-feedback", "CLI 反馈终端（由 copilot-server 内部调用）");
    d.feedback->group("");
    d.feedback->add_option("--session-id", v.session_id, "会话 ID")->required()->type_name("<SESSION_ID>");
    d.feedback->add_option("--project-name", v.project_name, "项目名称")
        ->type_name("<PROJECT_NAME>")
        ->default_str("");
    d.feedback->add_flag("--legacy", v.legacy, "使用旧版 CLI 模式");
    d.feedback->add_option("--port-dir", v.port_dir, "端口文件所在的文件夹")->type_name("<DIR>");
    d.test = sub("test", "执行测试");
    d.test->add_flag("--web", v.web, "测试 Web UI");
    // The default string only feeds the help text; the value itself comes from Values, so the two
    // have to be changed together. The validator sees the raw text before it is converted.
    d.test->add_option("--timeout", v.timeout, "超时时间（秒）")
        ->type_name("<TIMEOUT>")
        ->default_str("60")
        ->check(CLI::Validator(
            [](std::string& in) -> std::string {
                // strtoull alone would accept leading blanks and a sign, and would wrap "-5" to a
                // huge number, so anything but plain digits is turned away first.
                bool digits = !in.empty() && in.find_first_not_of("0123456789") == std::string::npos;
                if (!digits) return "invalid value '" + in + "': invalid digit found in string";
                // strtoull sets errno on overflow but does not clear it on success, so an old
                // ERANGE would refuse a good number. 18446744073709551615 passes; one more is out
                // of range.
                errno = 0;
                unsigned long long n = std::strtoull(in.c_str(), nullptr, 10);
                (void)n;
                if (errno == ERANGE) return "invalid value '" + in + "': number too large to fit in target type";
                return {};
            },
            "", ""));
    d.update_check = sub("update-check", "检查更新（由 server 与 app 模式内部调用）");
    d.update_check->group("");  // hidden
    d.help = sub("help", "Print this message or the help of the given subcommand(s)");
    d.help->add_option("subcommand", v.help_topic, "Print help for the subcommand(s)")->type_name("[COMMAND]...");
    return d;
}

// Builds the usage line shown under errors, such as "Usage: mcp-ai-tovik test [OPTIONS]".
std::string usage_line(const CLI::App& app, const std::string& program_name) {
    std::string path = program_name;
    if (app.get_parent() != nullptr) path += " " + app.get_name();
    // With a filter, get_subcommands looks at the declared subcommands; without one it gives only
    // those parsed.
    bool has_sub = !app.get_subcommands([](const CLI::App*) { return true; }).empty();
    return "Usage: " + path + " [OPTIONS]" + (has_sub ? " [COMMAND]" : "");
}

// The help of a subcommand names the program in its usage line.
std::string help_of(const CLI::App& app, const std::string& program_name) {
    std::string text = app.help();
    if (app.get_parent() == nullptr) return text;
    // CLI11 starts a subcommand's usage with its bare name, so "Usage: view " becomes "Usage:
    // mcp-ai-tovik view ". If the pattern isn't found, the help stays as it was.
    std::string from = "Usage: " + app.get_name() + " ";
    std::string to = "Usage: " + program_name + " " + app.get_name() + " ";
    if (auto pos = text.find(from); pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    std::string program_name = "mcp-ai-tovik";
    if (!args.empty()) {
        // Only the file name is shown to the user; a path without one, or an empty list, keeps the
        // fixed name.
        std::string f = std::filesystem::path(args[0]).filename().string();
        if (!f.empty()) program_name = f;
    }
    Values v;
    Definition d = build_cli(program_name, v);
    std::vector<std::string> rest;
    // CLI11 takes its arguments in reverse order.
    for (size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);
    // The help and version exceptions derive from ParseError, so their handlers must come first,
    // or both would end as errors with code 2.
    try {
        d.app->parse(rest);
    } catch (const CLI::CallForHelp&) {
        CLI::App* shown = d.app.get();
        // Without a filter this lists the parsed subcommands, at most one here, so `test -h` shows
        // the help of `test` and `-h` that of the app.
        for (CLI::App* s : d.app->get_subcommands()) shown = s;
        return CliExit{help_of(*shown, program_name), {}, 0};
    } catch (const CLI::CallForVersion& e) {
        return CliExit{std::string(e.what()) + "\n", {}, 0};
    } catch (const CLI::ParseError& e) {
        CLI::App* where = d.app.get();
        for (CLI::App* s : d.app->get_subcommands()) where = s;
        std::ostringstream err;
        err << "error: " << e.what() << "\n\n" << usage_line(*where, program_name) << "\n\nFor more information, try '--help'.\n";
        return CliExit{{}, err.str(), 2};
    }

    Cli cli;
    // With no subcommand parsed, every branch is skipped and `command` stays empty.
    if (d.server->parsed()) cli.command = ServerCmd{};
    else if (d.appmode->parsed()) cli.command = AppCmd{};
    else if (d.view->parsed()) cli.command = ViewCmd{v.url};
    else if (d.version->parsed()) cli.command = VersionCmd{};
    else if (d.copilot->parsed()) cli.command = CopilotServerCmd{};
    else if (d.feedback->parsed()) cli.command = CliFeedbackCmd{v.session_id, v.project_name, v.legacy, v.port_dir};
    else if (d.test->parsed()) cli.command = TestCmd{v.web, v.timeout};
    else if (d.update_check->parsed()) cli.command = UpdateCheckCmd{};
    else if (d.help->parsed()) {
        if (v.help_topic.empty()) return CliExit{d.app->help(), {}, 0};
        CLI::App* target = d.app.get();
        // Each word goes one level down from the previous one, so a second word after a subcommand
        // without children is unrecognized.
        for (const auto& name : v.help_topic) {
            CLI::App* next = nullptr;
            try {
                next = target->get_subcommand(name);
            } catch (const CLI::OptionNotFound&) {
            }
            // An unknown name throws and leaves `next` null; `help help` is refused by the same
            // branch.
            if (next == nullptr || next == d.help) {
                return CliExit{{}, "error: unrecognized subcommand '" + name + "'\n\n" + usage_line(*d.app, program_name) +
                                       "\n\nFor more information, try '--help'.\n", 2};
            }
            target = next;
        }
        return CliExit{help_of(*target, program_name), {}, 0};
    }
    return cli;
}

}  // namespace tovik
