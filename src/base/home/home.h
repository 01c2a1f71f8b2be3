// The user's home directory as the platform reports it: HOME first, then the password database.
// Looked up afresh on every call; safe from any thread as long as no thread changes HOME meanwhile.
#pragma once

#include <filesystem>
#include <optional>

namespace vrel::base::home {

// HOME when it is set and not empty. HOME set to the empty text means "no home directory" and
// gives nullopt without asking further, so a caller (or a test) can switch the lookup off. HOME
// unset falls back to the current user's entry in the password database; an entry without a
// directory also gives nullopt. The path is returned as written (not made absolute).
std::optional<std::filesystem::path> home_dir();

}  // namespace vrel::base::home
