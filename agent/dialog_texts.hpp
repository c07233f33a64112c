// The words of the agent's dialogs, whichever tool shows them: titles, button
// titles and the messages built from outside text, so that every desktop asks
// the same questions and recognises the same answers. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "seams.hpp"

namespace vaultmere {

inline constexpr std::string_view kDialogTitle = "Vaultmere Agent";
inline constexpr std::string_view kUpdateDialogTitle = "Vaultmere Agent \u2014 Update";
inline constexpr std::string_view kConflictDialogTitle = "Vaultmere Agent \u2014 Conflict";
inline constexpr std::string_view kSetupDialogTitle = "Vaultmere Agent Setup";
inline constexpr std::string_view kTokenPrompt = "Please enter your Vaultmere API Token for: ";
inline constexpr std::string_view kSavesDirPrompt =
    "Select Diablo II Resurrected Saved Games directory:";

inline constexpr std::string_view kButtonOK = "OK";
inline constexpr std::string_view kButtonCancel = "Cancel";
inline constexpr std::string_view kButtonPull = "Pull";
inline constexpr std::string_view kButtonSkip = "Skip";
inline constexpr std::string_view kButtonUpdate = "Update";
inline constexpr std::string_view kButtonLater = "Later";
inline constexpr std::string_view kButtonKeepLocal = "Keep local";
inline constexpr std::string_view kButtonUseServer = "Use server";

// The conflict question for a save's file name (shown as `displayText` shows it).
std::string conflictMessage(std::string_view filename);
// The update questions: from the menu's entry, and after a manual check.
std::string updateMessage(std::string_view version);
std::string updateFoundMessage(std::string_view latest, std::string_view running);

// The conflict dialog's answer from the title of the button pressed, compared
// whole and byte for byte; anything else, or no answer, is `ConflictSkip`.
ConflictChoice conflictChoiceFor(const std::optional<std::string>& button);

}  // namespace vaultmere
