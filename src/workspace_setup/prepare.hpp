// Preparing a workspace folder before its service starts: package.json must be a Node.js project that
// depends on the application's package and has a `daemon` script; what is missing is completed. Also
// tells whether the agent skills still need installing, which picks the command line the service's
// login shell runs.
#pragma once

#include "support/expected.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tolvane::workspace_setup {

inline constexpr std::string_view package_file_name = "package.json";
inline constexpr std::string_view app_package_name = "tolvane";
inline constexpr std::string_view app_package_requirement = "latest";
inline constexpr std::string_view default_daemon_script = "tolvane ui";

inline constexpr std::array<std::string_view, 2> agent_skills{"tolvane-ui-skill", "tolvane-login-skill"};
// Where an installed skill's folder may be, relative to the worktree, in lookup order.
inline constexpr std::array<std::string_view, 3> skill_folders{".agents/skills", "skills", ".claude/skills"};

// The skills installer that `npx -y` runs, pinned so that a start never runs whatever version was
// published last, and the maker's skills package it installs from.
inline constexpr std::string_view skills_installer = "skills@1.7.4";
inline constexpr std::string_view skills_package = "tolvane/skills";

inline constexpr std::string_view message_completed = "Completed missing package.json configuration.";
inline constexpr std::string_view message_existing = "Using existing package.json.";

// Reads, checks and completes `{worktree}/package.json` (a missing file starts as {"private": true}).
// Only a regular file of at most 1 MiB is taken; a link, a device or a pipe there is refused.
// Gives the preparation message, or the failure text. Only a completed file is written, and it replaces
// the old one at once (a failed write leaves the old file as it was).
support::Expected<std::string, std::string> prepare_workspace(std::string_view worktree);

// True when one of the agent skills has no regular "SKILL.md" (links followed) in any skill folder.
bool workspace_skills_missing(std::string_view worktree);

// The command line the service's shell runs: dependencies on every start, then the skills installer when
// a skill is missing, then the `daemon` script.
std::string service_command_line(bool skills_missing);

}  // namespace tolvane::workspace_setup
