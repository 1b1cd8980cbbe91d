#pragma once

#include <QUrl>

namespace qn {

// The maker's web site: the setting "webSite" of the application's settings (QUILLNEST_WEBSITE overrides it).
// Only an https address with a host is used; anything else gives the built-in address.
QUrl webSite();

} // namespace qn
