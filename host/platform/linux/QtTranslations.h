#pragma once

namespace qn::host {

// Qt's own texts (the file dialog's buttons, columns, sizes and dates) in the product's language: the system's
// when it is a Chinese one, else Simplified Chinese, which every screen of the product speaks. Translations come
// from Qt's translations folder (Debian's qt6-translations-l10n); without them Qt stays in English.
void installQtTranslations();

} // namespace qn::host
