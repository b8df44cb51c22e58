// Numbers of the module's texts in ZAPMOD.MCV, and the arguments each takes.
#pragma once

#include <cstdint>

namespace zapmod::msg {

inline constexpr int16_t kLogonNotice = 4;        // none
inline constexpr int16_t kCodesHeader = 5;        // none
inline constexpr int16_t kCodesEntry = 6;         // letter (%c), description (%s)
inline constexpr int16_t kCodesOperatorEntry = 7; // letter (%c), description without '@' (%s)
inline constexpr int16_t kCodesFooter = 8;        // none
inline constexpr int16_t kMenuHelp = 9;           // none
inline constexpr int16_t kMenu = 10;              // none
inline constexpr int16_t kMenuOperator = 11;      // none
inline constexpr int16_t kMenuPrompt = 12;        // banner (%s)
inline constexpr int16_t kNotOffered = 13;        // none
inline constexpr int16_t kFormQuit = 14;          // none
inline constexpr int16_t kFormSaved = 15;         // none
inline constexpr int16_t kEnabled = 16;           // none
inline constexpr int16_t kDisabled = 17;          // none
inline constexpr int16_t kNoPersonalKey = 18;     // none
inline constexpr int16_t kNoShortcuts = 19;       // none
inline constexpr int16_t kShortcutPlayed = 20;    // trigger (%c), stored text (%s)
inline constexpr int16_t kListHeader = 21;        // none
inline constexpr int16_t kListEntry = 22;         // label (%d), trigger (%c), text (%s)
inline constexpr int16_t kListFooter = 23;        // none
inline constexpr int16_t kSettingsForm = 25;      // template
inline constexpr int16_t kControlForm = 26;       // template
inline constexpr int16_t kPersonalForm = 27;      // template
inline constexpr int16_t kSaveFailed = 28;        // none: a store failed, nothing was saved
inline constexpr int16_t kOverwroteMeanwhile = 29; // the fields replaced (%s): another operator had saved them

}  // namespace zapmod::msg
