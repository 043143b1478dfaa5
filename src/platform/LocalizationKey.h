#pragma once
// Marks a localization key written in one place and looked up in another (through a variable, a
// table or a callback), so that the check of every key against every Localizable.strings of the
// bundle finds it. A literal handed straight to Bundle::localizedString needs no mark.

namespace quilvex {

constexpr const char* localizationKey(const char* key) { return key; }

}  // namespace quilvex
