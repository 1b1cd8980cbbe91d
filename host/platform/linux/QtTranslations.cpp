/*
 * Picks a Chinese locale and installs Qt's matching translation for the whole application, which
 * must already exist because it becomes the translator's parent.
 */
#include "host/platform/linux/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QTranslator>

namespace qn::host {

namespace {

Q_LOGGING_CATEGORY(translationsLog, "quillnest.translations")

} // namespace

void installQtTranslations() {
    QLocale locale = QLocale::system();
    // A zh_TW system keeps its own locale; de_DE is replaced by Chinese for China.
    if (locale.language() != QLocale::Chinese) locale = QLocale(QLocale::Chinese, QLocale::China);
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"), folder)) {
        // Installing does not transfer ownership; the parent keeps the translator alive.
        QCoreApplication::installTranslator(translator);
    } else {
        qCDebug(translationsLog) << "no Qt translations for" << locale.name() << "in" << folder;
        delete translator;
    }
}

} // namespace qn::host
