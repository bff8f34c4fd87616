/*
 * Loads Qt's Brazilian Portuguese qtbase catalogue, trying the translations folder beside the
 * program first and then Qt's installed translations, and keeps the first one that both loads and
 * installs.
 */
#include "backup_app/gui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

namespace tavorel::gui {

bool load_qt_translations(QCoreApplication& app, const std::filesystem::path& program_dir) {
    const QString beside = QString::fromStdU16String((program_dir / "translations").generic_u16string());
    const QString folders[] = {beside, QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        // Parented to the app, so a kept translator lives as long as the app; one that failed is
        // deleted at once.
        auto* translator = new QTranslator(&app);
        if (translator->load(QStringLiteral("qtbase_pt_BR"), folder) && QCoreApplication::installTranslator(translator))
            return true;
        delete translator;
    }
    return false;
}

}  // namespace tavorel::gui
