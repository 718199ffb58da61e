// Where the client keeps things on Linux. Every function reads the environment on each
// call (tests point HOME, XDG_* and TMPDIR at a sandbox) and is thread-safe.
// Functions returning std::optional give nullopt when the folder cannot be determined
// or fails its safety check; they never throw.
#pragma once

#include <filesystem>
#include <optional>

namespace skyfold {

// $HOME, else the passwd entry's home folder.
std::optional<std::filesystem::path> homeFolder();
// $XDG_CONFIG_HOME, else ~/.config. The settings file is <this>/brivon/user_info.
std::optional<std::filesystem::path> configFolder();
// $XDG_DATA_HOME, else ~/.local/share (sync-root registry, filter backing store, trash).
std::optional<std::filesystem::path> dataFolder();
// $XDG_STATE_HOME, else ~/.local/state.
std::optional<std::filesystem::path> stateFolder();
// Lock files and the command socket: $XDG_RUNTIME_DIR when it is an existing folder, else
// this user's private folder skyfold-<uid> in $TMPDIR (when it exists) or /tmp, made and
// checked as privateTempFolder() does. nullopt when that folder fails its check (another
// user took the name): no fixed name is then used in a shared folder.
std::optional<std::filesystem::path> runtimeFolder();
// The private per-user temporary folder <$TMPDIR or /tmp>/skyfold-<uid>: created with
// mode 0700 if missing, then verified to be a real folder (not a link) owned by this
// user with no access for others. nullopt when that check fails.
std::optional<std::filesystem::path> privateTempFolder();
// The folder of /proc/self/exe.
std::filesystem::path executableFolder();
// Whether `exeDir` is the bin/ folder of an installed copy (the installed user unit
// share/systemd/user/skyfold.service stands beside it), as after an install into ~/.local.
bool isInstalledProgramFolder(const std::filesystem::path& exeDir);
// Where the task file and log/ live for a program in `exeDir`: that folder when this user can
// write there and it is not an installed copy (a build tree, a portable copy), else
// <state folder>/brivon (created when `create`).
std::filesystem::path applicationFolderFor(const std::filesystem::path& exeDir, bool create);
// applicationFolderFor(executableFolder(), true).
std::filesystem::path applicationFolder();

}  // namespace skyfold
