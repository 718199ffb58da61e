#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace skyfold {
namespace {

namespace fs = std::filesystem;

// Sets or clears one variable for the scope, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(KnownFoldersTest, RuntimeFolderIsTheFirstThatExists) {
    char pattern[] = "/tmp/skyfold-runtime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path existing = fs::path(pattern);
    fs::create_directory(existing / "tmp");
    const std::string missing = (existing / "missing").string();
    const std::string tmp = (existing / "tmp").string();
    struct Case {
        const char* name;
        std::optional<std::string> runtime, tmpdir;
        fs::path expected;
    };
    const Case cases[] = {
        {"runtime folder set and there", existing.string(), tmp, existing},
        {"runtime folder missing", missing, tmp, tmp},
        {"runtime folder relative", std::string("run"), tmp, tmp},
        {"runtime folder unset", std::nullopt, tmp, tmp},
        {"both missing", missing, missing, "/tmp"},
        {"neither set", std::nullopt, std::nullopt, "/tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        ScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(runtimeFolder(), c.expected);
    }
    fs::remove_all(existing);
}

}  // namespace
}  // namespace skyfold
