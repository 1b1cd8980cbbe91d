#pragma once

#include <QString>

namespace qn::host {

// Puts the launcher entry `$XDG_DATA_HOME/applications/com.mossgrid.quillnest.desktop` and the icons (copied from the
// bundle's share/icons into `$XDG_DATA_HOME/icons/hicolor/...`) in place for the bundle at `bundle`, rewriting them
// only when they differ (so a moved bundle updates the entry). Returns false (and changes nothing further) when it
// cannot write; never throws.
bool installDesktopEntry(const QString &bundle, const QString &dataHome);

// The entry's text for a bundle: Name=栗舟, Exec with the bundle's bin/quillnest (quoted per the desktop entry
// format when the path has spaces or special characters), Icon=com.mossgrid.quillnest, Type=Application,
// Categories=Network;FileTransfer;, StartupWMClass matching the window's WM_CLASS, Terminal=false, TryExec.
QString desktopEntryText(const QString &bundle);

} // namespace qn::host
