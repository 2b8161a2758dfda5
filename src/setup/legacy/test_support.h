// Test fixture of the clean-up steps: a private profile folder and scripted
// stand-ins for pip, pipx, uv and the interpreters that record each call.
#pragma once
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/scoped_temp_dir.h"
#include "setup/legacy/context.h"

namespace tovik::setup::legacy::testing {

namespace fs = std::filesystem;

// Answers a call with the given arguments; nothing means "cannot start".
using FakeTool = std::function<std::optional<CommandResult>(const std::vector<std::string>& args)>;

inline CommandResult ok(std::string out = "") { return CommandResult{0, std::move(out)}; }
inline CommandResult fails(int code = 1) { return CommandResult{code, ""}; }

inline void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string read(const fs::path& p) { return ScopedTempDir::read(p); }
// Something is at the path, a dangling link included.
inline bool there(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

class LegacyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = temp_.path();
        home_ = root_ / "home";
        fs::create_directories(home_);
        ctx_.home = home_;
        ctx_.data_home = home_ / ".local" / "share";
        ctx_.cache_home = home_ / ".cache";
        ctx_.on_search_path = [this](const std::string& name) { return on_path_.count(name) > 0; };
        ctx_.run = [this](const std::string& program, const std::vector<std::string>& args,
                          bool capture) -> std::optional<CommandResult> {
            std::string line = program;
            for (const auto& a : args) line += " " + a;
            calls_.push_back(line);
            auto it = tools_.find(program);
            if (it == tools_.end()) return std::nullopt;
            auto r = it->second(args);
            if (r && !capture) r->out.clear();
            return r;
        };
        ctx_.is_running_executable = [this](const fs::path& p) {
            std::error_code ec;
            return !self_.empty() && fs::equivalent(p, self_, ec);
        };
    }

    // A tool on the search path under its bare name.
    void tool_on_path(const std::string& name, FakeTool f) {
        on_path_[name] = true;
        tools_[name] = std::move(f);
    }
    // A tool reachable only by its full path.
    void tool_at(const fs::path& p, FakeTool f) {
        fs::create_directories(p.parent_path());
        put(p, "#!/bin/sh\n");
        tools_[p.string()] = std::move(f);
    }

    ScopedTempDir temp_{"legacy"};
    fs::path root_, home_, self_;
    Context ctx_;
    std::map<std::string, bool> on_path_;
    std::map<std::string, FakeTool> tools_;
    std::vector<std::string> calls_;
};

}  // namespace tovik::setup::legacy::testing
