#pragma once

namespace qn::host {

// Qt's own texts (the file dialog's labels, buttons and columns) in the product's language: the system's when it
// is a Chinese one, else Simplified Chinese, which every screen of the product speaks. Translations come from Qt's
// translations folder (Debian's qt6-translations-l10n); without them Qt stays in English. Sizes and dates in the
// dialog keep the system locale's format.
void installQtTranslations();

} // namespace qn::host
